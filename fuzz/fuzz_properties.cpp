// Properties of the pure text rules, one chosen by the first input byte:
//   0: clean_path is idempotent, and join_clean of the pieces of a clean path is that path;
//   1: expires_in_text of any finite positive double reads back as the same double;
//   2: a string quoted and written as a message parses back as its repaired text, on one line;
//   3: a JSON number literal reads as the double std::from_chars reads.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "endpoint/location.h"
#include "frames/json_reader.h"
#include "frames/replies.h"
#include "fuzz_support.h"
#include "text/utf8.h"

using namespace halvora;

namespace {

void clean_path_property(std::string_view path) {
  const std::string once = clean_path(path);
  fuzz::require(!once.empty(), "a clean path is never empty");
  fuzz::require(clean_path(once) == once, "clean_path is idempotent");
  fuzz::require(join_clean({once}) == once, "join_clean of a clean path is the path");
  // Joining two halves is cleaning them with one slash between.
  const std::string_view head = path.substr(0, path.size() / 2);
  const std::string_view tail = path.substr(path.size() / 2);
  fuzz::require(join_clean({head, tail}) == clean_path(std::string(head) + "/" + std::string(tail)),
                "join_clean joins with one slash");
}

void expires_in_property(std::string_view bytes) {
  if (bytes.size() < sizeof(double)) return;
  double x;
  std::memcpy(&x, bytes.data(), sizeof x);
  if (!std::isfinite(x)) return;
  x = std::fabs(x);
  if (x == 0) return;
  const std::string text = expires_in_text(x);
  double back = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
  fuzz::require(ec == std::errc{} && end == text.data() + text.size(),
                "expires_in text is a number");
  fuzz::require(back == x, "expires_in text reads back as the same double");
  fuzz::require(std::strtod(text.c_str(), nullptr) == x, "strtod reads the same double");
  // The text is also what the JSON reader reads back (a reply carries it on).
  JsonValue value;
  fuzz::require(parse_value("{\"x\":" + text + "}", value), "expires_in text is JSON");
  fuzz::require(number_member(value, "x") == x, "the JSON reader reads the same double");
}

void quote_property(std::string_view text) {
  const std::string written = write_message({{text, json_quote(text)}});
  fuzz::require(written.find('\n') == std::string::npos, "a written message has no line feed");
  JsonValue value;
  fuzz::require(parse_value(written, value), "a written message parses");
  const std::string repaired = decode_utf8(text);
  fuzz::require(value.kind == JsonKind::object && value.members.size() == 1 &&
                    value.members[0].name == repaired && string_member(value, repaired) == repaired,
                "a quoted string reads back as its repaired text");
}

// Builds a JSON number literal from the bytes: digits, at most one point and one exponent.
void number_property(std::string_view bytes) {
  std::string literal;
  if (!bytes.empty() && bytes[0] & 1) literal += '-';
  std::size_t i = 1;
  const auto digits = [&](std::size_t count) {
    std::string out;
    for (; i < bytes.size() && out.size() < count; ++i)
      out += char('0' + static_cast<unsigned char>(bytes[i]) % 10);
    return out;
  };
  const std::size_t lengths = bytes.size() > 1 ? static_cast<unsigned char>(bytes[0]) : 0;
  std::string integer = digits(1 + (lengths >> 1) % 24);
  if (integer.empty()) return;
  if (integer.size() > 1 && integer[0] == '0') integer[0] = '1';
  literal += integer;
  if (lengths & 0x40) literal += "." + digits(1 + (lengths >> 3) % 30);
  if (literal.back() == '.') return;
  if (lengths & 0x80) {
    literal += (lengths & 2) ? "e-" : "E+";
    const std::string exponent = digits(1 + (lengths & 4 ? 3 : 0));
    if (exponent.empty()) return;
    literal += exponent;
  }
  double expected = 0;
  const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), expected);
  fuzz::require(end == literal.data() + literal.size(), "the literal is whole");
  JsonValue value;
  const bool parsed = parse_value("{\"n\":" + literal + "}", value);
  if (ec == std::errc::result_out_of_range) {
    // Too large fails as out of range; too small reads as zero.
    if (parsed) fuzz::require(number_member(value, "n") == 0.0, "an underflow reads as zero");
    return;
  }
  fuzz::require(parsed, "a number literal in range parses");
  fuzz::require(number_member(value, "n") == expected, "a literal reads as from_chars reads it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 8192) return -1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      clean_path_property(rest);
      break;
    case 1:
      expires_in_property(rest);
      break;
    case 2:
      quote_property(rest);
      break;
    case 3:
      number_property(rest);
      break;
  }
  return 0;
}
