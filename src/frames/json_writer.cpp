#include "frames/json_writer.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "text/hex_digits.h"

namespace halvora {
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

std::size_t escape_size(char c) {
  const char escape = QUOTE_ESCAPES[static_cast<unsigned char>(c)];
  return escape == 0 ? 1 : escape == 'u' ? 6 : 2;
}

// The size of the JSON string literal of `text`, quotes included.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (const char c : text) size += escape_size(c);
  return size;
}

// Writes the JSON string literal of `text` at `at`; the end of what was written.
char* quote_into(char* at, std::string_view text) {
  *at++ = '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const char escape = QUOTE_ESCAPES[byte];
    if (escape == 0) {
      *at++ = c;
    } else if (escape == 'u') {
      const char sequence[6] = {'\\', 'u', '0', '0', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xF]};
      std::memcpy(at, sequence, 6);
      at += 6;
    } else {
      at[0] = '\\';
      at[1] = escape;
      at += 2;
    }
  }
  *at++ = '"';
  return at;
}

char* copy(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

std::size_t value_size(const WrittenMember& member) {
  switch (member.form) {
    case ValueForm::json:
      return member.value.size();
    case ValueForm::plain:
      return member.value.size() + 2;
    case ValueForm::quoted:
      return quoted_size(member.value);
  }
  return 0;
}

}  // namespace

void json_quote(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + quoted_size(text));
  quote_into(out.data() + start, text);
}

std::string version_text(std::uint8_t version) {
  char digits[3];
  const auto result = std::to_chars(digits, digits + sizeof digits, unsigned{version});
  return std::string(digits, result.ptr);
}

void write_message(std::span<const WrittenMember> members, std::string& out) {
  // "{" and "}", and for each member its quoted name, ":" and a "," before all but the first.
  std::size_t size = 2;
  for (const WrittenMember& member : members) size += member.name.size() + 4 + value_size(member);
  if (!members.empty()) size -= 1;
  out.resize(size);
  char* at = out.data();
  *at++ = '{';
  for (const WrittenMember& member : members) {
    if (at != out.data() + 1) *at++ = ',';
    *at++ = '"';
    at = copy(at, member.name);
    *at++ = '"';
    *at++ = ':';
    switch (member.form) {
      case ValueForm::json:
        at = copy(at, member.value);
        break;
      case ValueForm::plain:
        *at++ = '"';
        at = copy(at, member.value);
        *at++ = '"';
        break;
      case ValueForm::quoted:
        at = quote_into(at, member.value);
        break;
    }
  }
  *at = '}';
}

}  // namespace halvora
