#include "frames/json_reader.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <system_error>

// The compiled pieces basic_parser needs live in third_party/boost_json_parts.cpp.
#include <boost/json/basic_parser_impl.hpp>
#include <fast_float/fast_float.h>

#include "text/utf8.h"

namespace halvora {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// Counts the decimal places before the first significant digit of a JSON number literal plus its
// exponent: zero or more means the magnitude is at least 1. Only asked about literals read as
// out of range, whose magnitude is far above or far below 1.
bool magnitude_at_least_one(std::string_view literal) {
  std::size_t i = literal.starts_with('-') ? 1 : 0;
  std::int64_t integer_digits = 0;
  std::int64_t leading_zeros = 0;
  bool seen_nonzero = false;
  bool after_point = false;
  for (; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '.') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      if (!after_point) ++integer_digits;
      if (c != '0') seen_nonzero = true;
      if (!seen_nonzero) ++leading_zeros;
    } else {
      break;  // 'e' or 'E'
    }
  }
  if (!seen_nonzero) return false;
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < literal.size()) ++i;
  if (i < literal.size() && (literal[i] == '-' || literal[i] == '+'))
    negative = literal[i++] == '-';
  for (; i < literal.size(); ++i) {
    if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[i] - '0');
  }
  return integer_digits - leading_zeros - 1 + (negative ? -exponent : exponent) >= 0;
}

// Reads a non-integer literal with correct rounding (the parser's own value is not correctly
// rounded). Overflow fails; underflow reads as 0. fast_float rather than std::from_chars, which
// older libc++ releases lack for double. Its releases differ at the edges: older ones return
// infinity or a signed zero, newer ones also say out of range.
bool read_double(std::string_view literal, double& value) {
  const char* const last = literal.data() + literal.size();
  const auto [end, ec] = fast_float::from_chars(literal.data(), last, value);
  if (end != last || (ec != std::errc{} && ec != std::errc::result_out_of_range)) return false;
  if (std::isinf(value)) return false;
  if (ec == std::errc::result_out_of_range && magnitude_at_least_one(literal)) return false;
  // A literal with a nonzero digit that reads as zero underflowed; a written zero such as -0.0
  // keeps its sign.
  if (value == 0 && literal.find_first_of("123456789") < literal.find_first_of("eE")) value = 0;
  return true;
}

constexpr auto same_name = NameSet::same_name;
constexpr auto same_name_expected = NameSet::same_name_expected;

// Turns the parser's events into a JsonValue: the top-level kind and, for an object, the members
// whose names are in the set, with their kinds and scalar values. Anything deeper is only checked
// by the parser (and numbers for range). Members reuse the storage `out` already holds.
//
// The member rule is one, from the first member on: a name outside the set is dropped before it
// is copied; a name in it takes over its earlier member (the last occurrence wins) or a new one.
// The kept members are found one by one: the relay's sets hold a dozen names, and every name
// kept twice takes the same member. A set of every name makes a message of n distinct names
// cost n * n / 2 comparisons: for tests and tools, never for the relay.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  ValueBuilder(JsonValue& out, const NameSet& names, std::uint64_t reader, std::string& name,
               std::string& number_text)
      : out_(out),
        names_(names),
        name_(name),
        number_text_(number_text),
        reader_(reader),
        reuse_names_(out.reader == reader),
        step_end_(reuse_names_ ? out.members.size() : 0) {
    out_.kind = JsonKind::null;
    // Set again by finish: a value whose read never finished has its names reused by no one.
    out_.reader = 0;
    number_text_.clear();
  }

  // Drops the slots left over from an earlier, larger message, so that the names left are
  // each there once.
  void finish() {
    out_.members.resize(used_);
    out_.reader = reader_;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code&) { return begin_container(JsonKind::object); }
  bool on_object_end(std::size_t, error_code&) { return end_container(); }
  bool on_array_begin(error_code&) { return begin_container(JsonKind::array); }
  bool on_array_end(std::size_t, error_code&) { return end_container(); }

  bool on_key_part(json::string_view s, std::size_t n, error_code&) {
    if (in_top_object()) {
      if (n == s.size()) name_.clear();
      name_.append(s.data(), s.size());
    }
    return true;
  }
  // Kept inline in the parser's name scanning, where it runs once per member: as a call of
  // its own it costs about as much again as its work.
  [[gnu::always_inline]] bool on_key(json::string_view s, std::size_t n, error_code&) {
    if (in_top_object()) {
      if (n == s.size()) {
        select_member({s.data(), s.size()});
      } else {
        name_.append(s.data(), s.size());
        select_member(name_);
      }
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, error_code&) {
    if (in_kept_member()) current_->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, error_code&) {
    if (in_kept_member()) current_->text.append(s.data(), s.size());
    return scalar(JsonKind::string);
  }

  bool on_number_part(json::string_view s, error_code&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, error_code&) {
    return number(static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, json::string_view, error_code&) {
    return number(static_cast<double>(u));
  }
  bool on_double(double, json::string_view s, error_code& ec) {
    double value = 0;
    bool in_range;
    if (number_text_.empty()) {
      in_range = read_double({s.data(), s.size()}, value);
    } else {
      number_text_.append(s.data(), s.size());
      in_range = read_double(number_text_, value);
    }
    if (!in_range) {
      number_refused_ = true;
      ec = json::error::exponent_overflow;  // "number out of range"
      return false;
    }
    return number(value);
  }

  // Whether a number out of range ended the read, rather than the parser itself.
  bool number_refused() const { return number_refused_; }

  bool on_bool(bool, error_code&) { return scalar(JsonKind::boolean); }
  bool on_null(error_code&) { return scalar(JsonKind::null); }

  // Comments are switched off in the options; the parser never calls these.
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }

 private:
  bool in_top_object() const { return depth_ == 1 && out_.kind == JsonKind::object; }
  // A value of the top-level object whose member is kept. `current_` is set by a kept name
  // only, and cleared by every other name of the top-level object.
  bool in_kept_member() const { return depth_ == 1 && current_ != nullptr; }

  // The member the value after the name `name` goes to, or none when the name is dropped.
  // Inline for the same reason as on_key.
  [[gnu::always_inline]] void select_member(std::string_view name) {
    std::size_t found = used_;
    // While every name so far came where the message before had it, the names used are that
    // message's first names, each once: the next one of its names, where it comes next again,
    // is none of them, and needs no search.
    if (used_ < step_end_ && same_name_expected(out_.members[used_].name, name)) {
      ++used_;
      take(found);
      return;
    }
    step_end_ = 0;
    found = 0;
    while (found < used_ && !same_name(out_.members[found].name, name)) ++found;
    if (found == used_) {
      // Messages of one direction mostly come in a few shapes: where the storage past the
      // members used holds this name from an earlier message of the same set, it was in the
      // set then, and is already copied.
      const bool reused = reuse_names_ && used_ < out_.members.size() &&
                          same_name_expected(out_.members[used_].name, name);
      if (!reused) {
        if (!names_.contains(name)) {
          current_ = nullptr;
          return;
        }
        if (used_ == out_.members.size()) out_.members.emplace_back();
        // clear and append: assign takes the general replace path, at several times the cost.
        std::string& kept = out_.members[used_].name;
        kept.clear();
        kept.append(name);
      }
      ++used_;
    }
    take(found);
  }

  // Makes the member at `index` the one the value goes to, emptied.
  void take(std::size_t index) {
    current_ = &out_.members[index];
    current_->kind = JsonKind::null;
    current_->text.clear();
    current_->number = 0;
  }

  void set_kind(JsonKind kind) {
    if (depth_ == 0) {
      out_.kind = kind;
    } else if (in_kept_member()) {
      current_->kind = kind;
    }
  }

  bool scalar(JsonKind kind) {
    set_kind(kind);
    return true;
  }

  bool number(double value) {
    number_text_.clear();
    if (in_kept_member()) current_->number = value;
    return scalar(JsonKind::number);
  }

  bool begin_container(JsonKind kind) {
    set_kind(kind);
    ++depth_;
    return true;
  }

  bool end_container() {
    --depth_;
    return true;
  }

  JsonValue& out_;
  const NameSet& names_;
  std::string& name_;         // a name that arrives in parts
  std::string& number_text_;  // a number literal that arrives in parts
  const std::uint64_t reader_;
  const bool reuse_names_;  // every name in out_.members was kept by names_, each once
  // While every name so far was where the message before had it, the end of that message's
  // names; 0 once one was not.
  std::size_t step_end_;
  std::size_t depth_ = 0;
  std::size_t used_ = 0;            // members filled so far
  JsonMember* current_ = nullptr;   // the member whose value is being read, if it is kept
  bool number_refused_ = false;
};

// The text reaching the parser is always well-formed UTF-8 (checked or repaired first), so the
// parser need not check it again.
json::parse_options strict_options() {
  json::parse_options options;
  options.max_depth = 127;  // the top-level value counts as the first level
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = true;
  return options;
}

std::atomic<std::uint64_t> last_reader_id{0};

}  // namespace

JsonReader::JsonReader(const NameSet& names)
    : names_(names), id_(last_reader_id.fetch_add(1, std::memory_order_relaxed) + 1) {}

JsonReader::Read JsonReader::read_once(std::string_view text, JsonValue& out, std::size_t& stop) {
  json::basic_parser<ValueBuilder> parser(strict_options(), out, names_, id_, name_,
                                          number_text_);
  error_code ec;
  // One final buffer: the parser must take all of it (whitespace included) as one value.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  parser.handler().finish();
  if (!ec && parser.done() && used == text.size()) return Read::value;
  if (ec == json::error::exponent_overflow && !parser.handler().number_refused()) {
    stop = used;  // where the parser stopped: at or just after the exponent's digits
    return Read::long_exponent;
  }
  return Read::refused;
}

bool JsonReader::read_valid_utf8_value(std::string_view text, JsonValue& out) {
  std::size_t stop = 0;
  const Read read = read_once(text, out, stop);
  if (read != Read::long_exponent) return read == Read::value;
  return read_with_exponents_narrowed(text, out, stop);
}

// Boost.JSON releases before 1.83 stop at an exponent beyond 31 bits, or at one that passes 31
// bits once the places the digits move the point are added, where later releases read on. Any
// such exponent lies so far beyond what a double holds that one of nine nines gives the same
// value in a text of under MAX_NARROWED_TEXT bytes (the digits can move the point by no more
// than the text is long): zero where the digits are all zeros or the exponent is negative, an
// overflow otherwise. The parser itself says where each such exponent is: its digits are
// replaced and the text is read again, until it reads to its end or fails for another reason.
[[gnu::noinline, gnu::cold]] bool JsonReader::read_with_exponents_narrowed(std::string_view text,
                                                                          JsonValue& out,
                                                                          std::size_t stop) {
  constexpr std::string_view NARROWED = "999999999";
  if (text.size() >= MAX_NARROWED_TEXT) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  narrowed_.assign(text);
  for (;;) {
    std::size_t first = stop;
    while (first > 0 && digit(narrowed_[first - 1])) --first;
    std::size_t last = stop;
    while (last < narrowed_.size() && digit(narrowed_[last])) ++last;
    // A text too long for the rule above would stop at the narrowed exponent again.
    if (std::string_view(narrowed_).substr(first, last - first) == NARROWED) return false;
    narrowed_.replace(first, last - first, NARROWED);
    const Read read = read_once(narrowed_, out, stop);
    if (read != Read::long_exponent) return read == Read::value;
  }
}

bool JsonReader::read_value(std::string_view bytes, JsonValue& out) {
  if (is_valid_utf8(bytes)) return read_valid_utf8_value(bytes, out);
  repaired_.clear();
  append_utf8_repaired(repaired_, bytes);
  return read_valid_utf8_value(repaired_, out);
}

bool JsonReader::read_message(std::string_view bytes, JsonValue& out) {
  return read_value(bytes, out) && out.kind == JsonKind::object;
}

bool parse_valid_utf8_value(std::string_view text, JsonValue& out, const NameSet& keep) {
  return JsonReader(keep).read_valid_utf8_value(text, out);
}

bool parse_value(std::string_view bytes, JsonValue& out, const NameSet& keep) {
  return JsonReader(keep).read_value(bytes, out);
}

bool parse_message(std::string_view bytes, JsonValue& out, const NameSet& keep) {
  return JsonReader(keep).read_message(bytes, out);
}

const JsonMember* find_member(const JsonValue& message, std::string_view name) {
  for (const JsonMember& member : message.members) {
    if (same_name(member.name, name)) return &member;
  }
  return nullptr;
}

std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name) {
  const JsonMember* member = find_member(message, name);
  if (member == nullptr || member->kind != JsonKind::string) return std::nullopt;
  return std::string_view(member->text);
}

std::optional<double> number_member(const JsonValue& message, std::string_view name) {
  const JsonMember* member = find_member(message, name);
  if (member == nullptr || member->kind != JsonKind::number) return std::nullopt;
  return member->number;
}

}  // namespace halvora
