#include "frames/json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

// The compiled pieces basic_parser needs live in third_party/boost_json_parts.cpp.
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

// Whether two member names are equal; most names compared differ in length or first byte, which
// is tested before the bytes are compared.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The per-process seed of the name hash, from where the loader put this variable: no frame can
// be prepared in advance to make its names share one slot.
const std::uint64_t NAME_SEED =
    0x9E3779B97F4A7C15u * static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&NAME_SEED));

std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = NAME_SEED ^ 0xCBF29CE484222325u;
  for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  return h ^ (h >> 33);
}

// An open-addressing index from member names to member positions, for objects of many members.
// It is sized once per message for the most members its text can hold, so it never grows while
// a message is read, and a slot counts as empty unless it was filled for the current message,
// so nothing is cleared between messages.
class NameIndex {
 public:
  // Starts a message that holds at most `most` members.
  void start(std::size_t most) {
    std::size_t capacity = 16;
    while (capacity < most * 2) capacity *= 2;
    if (capacity > slots_.size() || ++message_ == 0) {
      slots_.assign(std::max(capacity, slots_.size()), Slot{});
      message_ = 1;
    }
    mask_ = capacity - 1;
  }

  // The indexed member whose name equals that of members[fresh]; when there is none,
  // members[fresh] is indexed and `fresh` returned.
  std::size_t find_or_add(const std::vector<JsonMember>& members, std::size_t fresh) {
    const std::string& name = members[fresh].name;
    const std::uint64_t h = name_hash(name);
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t slot = h & mask_;; slot = (slot + 1) & mask_) {
      Slot& s = slots_[slot];
      if (s.message != message_) {
        s = {message_, tag, static_cast<std::uint32_t>(fresh)};
        return fresh;
      }
      if (s.tag == tag && same_name(members[s.member].name, name)) return s.member;
    }
  }

 private:
  struct Slot {
    std::uint32_t message = 0;  // the message it was filled for
    std::uint32_t tag = 0;      // the high half of the name's hash
    std::uint32_t member = 0;
  };

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t message_ = 0;
};

// One index per thread, its storage kept from message to message.
NameIndex& thread_name_index() {
  thread_local NameIndex index;
  return index;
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

  // `text_size` bounds the members: each takes at least five bytes ("":0 and a comma).
  ValueBuilder(JsonValue& out, std::size_t text_size, const NameSet& keep)
      : out_(out), keep_(keep), most_members_(text_size / 5 + 1) {
    out_.kind = JsonKind::null;
  }

  // Drops the slots left over from an earlier, larger message.
  void finish() { out_.members.resize(used_); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) { return begin_container(JsonKind::object); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return end_container(); }
  bool on_array_begin(boost::system::error_code&) { return begin_container(JsonKind::array); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return end_container(); }

  bool on_key_part(json::string_view s, std::size_t n, boost::system::error_code&) {
    if (in_top_object()) key_slot(n == s.size()).append(s.data(), s.size());
    return true;
  }
  // Kept inline in the parser's name scanning, where it runs once per member: as a call of
  // its own it costs about as much again as its work.
  [[gnu::always_inline]] bool on_key(json::string_view s, std::size_t n,
                                     boost::system::error_code&) {
    if (in_top_object()) {
      // Past the first few members most names a reader never looks at are told apart by their
      // first byte and length, before they are copied (see find_earlier).
      if (used_ >= LINEAR_LIMIT && n == s.size() && !keep_.may_contain({s.data(), s.size()})) {
        current_ = nullptr;
        return true;
      }
      key_slot(n == s.size()).append(s.data(), s.size());
      select_member();
    }
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    if (in_kept_member()) current_->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    if (in_kept_member()) current_->text.append(s.data(), s.size());
    return scalar(JsonKind::string);
  }

  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number_text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    return number(static_cast<double>(i));
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    return number(static_cast<double>(u));
  }
  bool on_double(double, json::string_view s, boost::system::error_code& ec) {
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

  bool on_bool(bool, boost::system::error_code&) { return scalar(JsonKind::boolean); }
  bool on_null(boost::system::error_code&) { return scalar(JsonKind::null); }

  // Comments are switched off in the options; the parser never calls these.
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  bool in_top_object() const { return depth_ == 1 && out_.kind == JsonKind::object; }
  // A value of the top-level object whose member is kept. `current_` is set by a kept name
  // only, and cleared by every other name of the top-level object.
  bool in_kept_member() const { return depth_ == 1 && current_ != nullptr; }

  // The slot the name being read goes to: the first unused member, emptied on the first part.
  std::string& key_slot(bool first_part) {
    if (used_ == out_.members.size()) out_.members.emplace_back();
    std::string& name = out_.members[used_].name;
    if (first_part) name.clear();
    return name;
  }

  // A repeated name takes over its earlier member (the last occurrence wins); a new one keeps
  // the slot, and a dropped one leaves it free for the next name.
  void select_member() {
    const std::size_t found = find_earlier(used_);
    if (found == DROPPED) {
      current_ = nullptr;
      return;
    }
    if (found == used_) ++used_;
    current_ = &out_.members[found];
    current_->kind = JsonKind::null;
    current_->text.clear();
    current_->number = 0;
  }

  // The member before `fresh` whose name equals that of `fresh`, or `fresh` itself, or DROPPED.
  // A few members are compared one by one and all kept; past them, only the names the reader
  // looks at are kept, and the index answers, so that a message of many names costs work in
  // proportion to its size, and little more than its parse when the reader looks at few names.
  std::size_t find_earlier(std::size_t fresh) {
    if (fresh < LINEAR_LIMIT) {
      const std::string& name = out_.members[fresh].name;
      for (std::size_t i = 0; i < fresh; ++i) {
        if (same_name(out_.members[i].name, name)) return i;
      }
      return fresh;
    }
    return find_past_limit(fresh);
  }

  // Out of line: the usual message never gets here.
  [[gnu::noinline]] std::size_t find_past_limit(std::size_t fresh) {
    if (!keep_.contains(out_.members[fresh].name)) return DROPPED;
    if (!indexed_) {
      indexed_ = true;
      names_.start(most_members_);
      for (std::size_t i = 0; i < fresh; ++i) names_.find_or_add(out_.members, i);
    }
    return names_.find_or_add(out_.members, fresh);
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

  static constexpr std::size_t LINEAR_LIMIT = 8;
  static constexpr std::size_t DROPPED = static_cast<std::size_t>(-1);

  JsonValue& out_;
  const NameSet& keep_;
  const std::size_t most_members_;
  NameIndex& names_ = thread_name_index();
  std::size_t depth_ = 0;
  bool indexed_ = false;     // the index holds the members kept so far
  std::size_t used_ = 0;     // members filled so far
  JsonMember* current_ = nullptr;  // the member whose value is being read, if it is kept
  std::string number_text_;  // a number literal split across parts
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

}  // namespace

bool parse_valid_utf8_value(std::string_view text, JsonValue& out, const NameSet& keep) {
  json::basic_parser<ValueBuilder> parser(strict_options(), out, text.size(), keep);
  boost::system::error_code ec;
  // One final buffer: the parser must take all of it (whitespace included) as one value.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  parser.handler().finish();
  return !ec && parser.done() && used == text.size();
}

bool parse_value(std::string_view bytes, JsonValue& out, const NameSet& keep) {
  if (is_valid_utf8(bytes)) return parse_valid_utf8_value(bytes, out, keep);
  std::string repaired;
  append_utf8_repaired(repaired, bytes);
  return parse_valid_utf8_value(repaired, out, keep);
}

bool parse_message(std::string_view bytes, JsonValue& out, const NameSet& keep) {
  return parse_value(bytes, out, keep) && out.kind == JsonKind::object;
}

std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name) {
  for (const JsonMember& member : message.members) {
    if (same_name(member.name, name)) {
      if (member.kind != JsonKind::string) return std::nullopt;
      return std::string_view(member.text);
    }
  }
  return std::nullopt;
}

std::optional<double> number_member(const JsonValue& message, std::string_view name) {
  for (const JsonMember& member : message.members) {
    if (same_name(member.name, name)) {
      if (member.kind != JsonKind::number) return std::nullopt;
      return member.number;
    }
  }
  return std::nullopt;
}

}  // namespace halvora
