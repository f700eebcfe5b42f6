// Form tests on the members the relay forwards; pure yes/no functions shared by both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "frames/json_reader.h"
#include "url/origin.h"

namespace halvora {

inline constexpr std::array<std::uint8_t, 2> VERSIONS_2_3 = {2, 3};
inline constexpr std::array<std::uint8_t, 1> VERSIONS_3 = {3};

// The bounds and alphabets of the form tests, shared with their explaining variants
// (field_faults.h).
inline constexpr std::size_t KEY_MIN_CHARS = 40;
inline constexpr std::size_t KEY_MIN_BYTES = 44;
inline constexpr std::size_t KEY_MIN_ENCODED = (KEY_MIN_BYTES * 8 + 5) / 6;  // 59

// The DER header of an Ed25519 SubjectPublicKeyInfo, and the same 12 bytes in standard Base64.
inline constexpr std::array<std::uint8_t, 12> ED25519_SPKI_PREFIX = {
    0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::string_view ED25519_SPKI_PREFIX_BASE64 = "MCowBQYDK2VwAyEA";

inline constexpr std::size_t SIG_MIN_CHARS = 86;
inline constexpr std::size_t SIG_MAX_CHARS = 88;
inline constexpr std::size_t NONCE_LEN = 43;
inline constexpr std::size_t MAX_PAD = 2;

// The two Base64 alphabets: 62 letters and digits, then two characters of their own.
struct Base64Alphabet {
  char c62;
  char c63;
  std::array<bool, 256> members;
};

constexpr Base64Alphabet base64_alphabet(char c62, char c63) {
  Base64Alphabet a{c62, c63, {}};
  for (char c = 'A'; c <= 'Z'; ++c) a.members[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) a.members[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) a.members[static_cast<unsigned char>(c)] = true;
  a.members[static_cast<unsigned char>(c62)] = true;
  a.members[static_cast<unsigned char>(c63)] = true;
  return a;
}

inline constexpr Base64Alphabet STANDARD_BASE64 = base64_alphabet('+', '/');
inline constexpr Base64Alphabet URL_SAFE_BASE64 = base64_alphabet('-', '_');

// The first version of `versions` equal to `v`. Inline: the walker asks it of every message.
inline std::optional<std::uint8_t> accepted_version(double v,
                                                    std::span<const std::uint8_t> versions) {
  for (const std::uint8_t version : versions) {
    if (static_cast<double>(version) == v) return version;
  }
  return std::nullopt;
}

// The first version of `versions` equal to the message's number member `v`.
std::optional<std::uint8_t> check_version(const JsonValue& message,
                                          std::span<const std::uint8_t> versions);

// Standard Base64 characters before the first "=" (between `min` and `max`), then at most two "=".
bool base64_shape(std::string_view text, std::size_t min, std::optional<std::size_t> max);

bool valid_key(std::string_view text);
bool valid_nonce(std::string_view text);
bool valid_sig(std::string_view text);

}  // namespace halvora
