// ASCII character classes the URL parser tests byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvora::ascii {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_alphanumeric(char c) { return is_digit(c) || is_alpha(c); }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hex digit; only for bytes that pass is_hex_digit.
constexpr unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Every byte of `text` is printable ASCII (0x20 to 0x7E): the bytes of any serialised origin.
constexpr bool is_printable_ascii(std::string_view text) {
  for (char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Byte classes the parser scans long stretches for, looked up in one table.
inline constexpr std::uint8_t TAB_OR_NEWLINE = 1;  // removed from the input anywhere
inline constexpr std::uint8_t AUTHORITY_END = 2;   // "/", "\\", "?" and "#" end a special authority
inline constexpr std::uint8_t FORBIDDEN_IN_DOMAIN = 4;  // C0 controls, space, DEL, "%" and the
                                                        // forbidden host code points

inline constexpr std::array<std::uint8_t, 256> BYTE_CLASSES = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c <= 0x20; ++c) classes[c] |= FORBIDDEN_IN_DOMAIN;
  classes[0x7F] |= FORBIDDEN_IN_DOMAIN;
  for (unsigned char c : {'#', '%', '/', ':', '<', '>', '?', '@', '[', '\\', ']', '^', '|'}) {
    classes[c] |= FORBIDDEN_IN_DOMAIN;
  }
  for (unsigned char c : {'\t', '\n', '\r'}) classes[c] |= TAB_OR_NEWLINE;
  for (unsigned char c : {'/', '\\', '?', '#'}) classes[c] |= AUTHORITY_END;
  return classes;
}();

constexpr bool has_class(char c, std::uint8_t byte_class) {
  return (BYTE_CLASSES[static_cast<unsigned char>(c)] & byte_class) != 0;
}

}  // namespace halvora::ascii
