#include "frames/envelope.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

// The compiled pieces basic_parser needs live in json_parts.cpp.
#include <boost/json/basic_parser_impl.hpp>
#include <fast_float/fast_float.h>

#include "text/utf8.h"

namespace halvora {
namespace {

namespace json = boost::json;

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

// Turns the parser's events into a JsonValue: the top-level kind and, for an object, its
// members with their kinds and scalar values. Anything deeper is only checked by the parser
// (and numbers for range). Members reuse the storage `out` already holds.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit ValueBuilder(JsonValue& out) : out_(out) { out_.kind = JsonKind::null; }

  // Drops the slots left over from an earlier, larger message.
  void finish() { out_.members.resize(used_); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return begin_container(JsonKind::object); }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_array_begin(json::error_code&) { return begin_container(JsonKind::array); }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }

  bool on_key_part(json::string_view s, std::size_t n, json::error_code&) {
    if (in_top_object()) key_slot(n == s.size()).append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code&) {
    if (in_top_object()) {
      key_slot(n == s.size()).append(s.data(), s.size());
      select_member();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (in_top_object()) out_.members[current_].text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (in_top_object()) out_.members[current_].text.append(s.data(), s.size());
    return scalar(JsonKind::string);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    return number(static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    return number(static_cast<double>(u));
  }
  bool on_double(double, json::string_view s, json::error_code& ec) {
    double value = 0;
    bool in_range;
    if (number_text_.empty()) {
      in_range = read_double({s.data(), s.size()}, value);
    } else {
      number_text_.append(s.data(), s.size());
      in_range = read_double(number_text_, value);
    }
    if (!in_range) {
      ec = json::error::exponent_overflow;  // "number out of range"
      return false;
    }
    return number(value);
  }

  bool on_bool(bool, json::error_code&) { return scalar(JsonKind::boolean); }
  bool on_null(json::error_code&) { return scalar(JsonKind::null); }

  // Comments are switched off in the options; the parser never calls these.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool in_top_object() const { return depth_ == 1 && out_.kind == JsonKind::object; }

  // The slot the name being read goes to: the first unused member, emptied on the first part.
  std::string& key_slot(bool first_part) {
    if (used_ == out_.members.size()) out_.members.emplace_back();
    std::string& name = out_.members[used_].name;
    if (first_part) name.clear();
    return name;
  }

  // A repeated name takes over its earlier member (the last occurrence wins); a new one keeps
  // the slot.
  void select_member() {
    const std::string& name = out_.members[used_].name;
    current_ = used_;
    for (std::size_t i = 0; i < used_; ++i) {
      if (out_.members[i].name == name) {
        current_ = i;
        break;
      }
    }
    if (current_ == used_) ++used_;
    JsonMember& member = out_.members[current_];
    member.kind = JsonKind::null;
    member.text.clear();
    member.number = 0;
  }

  void set_kind(JsonKind kind) {
    if (depth_ == 0) {
      out_.kind = kind;
    } else if (in_top_object()) {
      out_.members[current_].kind = kind;
    }
  }

  bool scalar(JsonKind kind) {
    set_kind(kind);
    return true;
  }

  bool number(double value) {
    number_text_.clear();
    if (in_top_object()) out_.members[current_].number = value;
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
  std::size_t depth_ = 0;
  std::size_t used_ = 0;     // members filled so far
  std::size_t current_ = 0;  // the member whose value is being read
  std::string number_text_;  // a number literal split across parts
};

json::parse_options strict_options() {
  json::parse_options options;
  options.max_depth = 127;  // the top-level value counts as the first level
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

bool parse_text(std::string_view text, JsonValue& out) {
  json::basic_parser<ValueBuilder> parser(strict_options(), out);
  json::error_code ec;
  // One final buffer: the parser must take all of it (whitespace included) as one value.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  parser.handler().finish();
  return !ec && parser.done() && used == text.size();
}

}  // namespace

bool parse_value(std::string_view bytes, JsonValue& out) {
  if (is_valid_utf8(bytes)) return parse_text(bytes, out);
  std::string repaired;
  append_utf8_repaired(repaired, bytes);
  return parse_text(repaired, out);
}

bool parse_message(std::string_view bytes, JsonValue& out) {
  return parse_value(bytes, out) && out.kind == JsonKind::object;
}

std::optional<JsonValue> parse_message(std::string_view bytes) {
  JsonValue value;
  if (!parse_message(bytes, value)) return std::nullopt;
  return value;
}

std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name) {
  for (const JsonMember& member : message.members) {
    if (member.name == name) {
      if (member.kind != JsonKind::string) return std::nullopt;
      return std::string_view(member.text);
    }
  }
  return std::nullopt;
}

std::optional<double> number_member(const JsonValue& message, std::string_view name) {
  for (const JsonMember& member : message.members) {
    if (member.name == name) {
      if (member.kind != JsonKind::number) return std::nullopt;
      return member.number;
    }
  }
  return std::nullopt;
}

namespace {

// For each byte: 0 when it is written as itself, 'u' for a \u00XX escape, otherwise the letter
// that follows the backslash.
constexpr std::array<char, 256> QUOTE_ESCAPES = [] {
  std::array<char, 256> escapes{};
  for (int byte = 0; byte < 0x20; ++byte) escapes[byte] = 'u';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['\b'] = 'b';
  escapes['\t'] = 't';
  escapes['\n'] = 'n';
  escapes['\f'] = 'f';
  escapes['\r'] = 'r';
  return escapes;
}();

// True when none of the eight bytes of `word` needs an escape: no control byte, no quotation
// mark, no reverse solidus. The usual bit tricks: a byte is zero after the xor exactly when it
// equals the pattern, and below 0x20 exactly when subtracting 0x20 borrows from its high bit.
bool word_needs_no_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  const std::uint64_t control = (word - 0x20 * ones) & ~word & highs;
  return (control | zero_byte(word ^ ('"' * ones)) | zero_byte(word ^ ('\\' * ones))) == 0;
}

}  // namespace

namespace {

// The length of the run at the start of `text` that json_quote copies unchanged.
std::size_t plain_prefix(std::string_view text) {
  std::size_t plain = 0;
  for (std::uint64_t word; text.size() - plain >= 8; plain += 8) {
    std::memcpy(&word, text.data() + plain, 8);
    if (!word_needs_no_escape(word)) break;
  }
  while (plain < text.size() && QUOTE_ESCAPES[static_cast<unsigned char>(text[plain])] == 0) {
    ++plain;
  }
  return plain;
}

}  // namespace

void json_quote(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Forwarded members never need escapes: a text that is plain throughout is copied in one step.
  const std::size_t plain = plain_prefix(text);
  const std::size_t start = out.size();
  out.resize(start + plain + 2);
  out[start] = '"';
  std::memcpy(out.data() + start + 1, text.data(), plain);
  if (plain == text.size()) {
    out.back() = '"';
    return;
  }
  out.pop_back();
  const char* run = text.data() + plain;  // the first byte not yet copied
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const auto byte = static_cast<unsigned char>(*p);
    const char escape = QUOTE_ESCAPES[byte];
    if (escape == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (escape == 'u') {
      const char sequence[6] = {'\\', 'u', '0', '0', HEX[byte >> 4], HEX[byte & 0xF]};
      out.append(sequence, 6);
    } else {
      const char sequence[2] = {'\\', escape};
      out.append(sequence, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json_quote(out, text);
  return out;
}

std::string version_text(std::uint8_t version) {
  char digits[3];
  const auto result = std::to_chars(digits, digits + sizeof digits, unsigned{version});
  return std::string(digits, result.ptr);
}

MessageWriter::MessageWriter(std::string& out) : out_(out) {
  out_.clear();
  out_.push_back('{');
}

void MessageWriter::name(std::string_view name) {
  if (out_.size() > 1) out_.push_back(',');
  json_quote(out_, name);
  out_.push_back(':');
}

void MessageWriter::member(std::string_view name, std::string_view value_text) {
  this->name(name);
  out_.append(value_text);
}

void MessageWriter::quoted_member(std::string_view name, std::string_view text) {
  this->name(name);
  json_quote(out_, text);
}

void MessageWriter::finish() { out_.push_back('}'); }

std::string write_message(const MemberList& members) {
  std::size_t size = 2;
  for (const auto& [name, value] : members) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  MessageWriter writer(out);
  for (const auto& [name, value] : members) writer.member(name, value);
  writer.finish();
  return out;
}

}  // namespace halvora
