#include "frames/validators.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace halvora {
namespace {

constexpr std::size_t KEY_MIN_CHARS = 40;
constexpr std::size_t KEY_MIN_BYTES = 44;
constexpr std::size_t KEY_MIN_ENCODED = (KEY_MIN_BYTES * 8 + 5) / 6;  // 59
constexpr std::string_view ED25519_SPKI_PREFIX_BASE64 = "MCowBQYDK2VwAyEA";
constexpr std::size_t SIG_MIN_CHARS = 86;
constexpr std::size_t SIG_MAX_CHARS = 88;
constexpr std::size_t NONCE_LEN = 43;
constexpr std::size_t MAX_PAD = 2;

// The value of each byte in the standard Base64 alphabet, or -1 outside it.
constexpr std::array<std::int8_t, 256> STANDARD_VALUES = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

// Membership of each byte in the URL-safe Base64 alphabet.
constexpr std::array<bool, 256> URL_SAFE = [] {
  std::array<bool, 256> safe{};
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (const char c : ALPHABET) safe[static_cast<unsigned char>(c)] = true;
  return safe;
}();

// The length of the run at the start of `text` of standard Base64 characters. Four bytes are
// tested at a time, without a branch for each: a value outside the alphabet is negative.
std::size_t standard_run(std::string_view text) {
  const auto value = [&](std::size_t i) {
    return STANDARD_VALUES[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  while (i + 4 <= text.size() && (value(i) | value(i + 1) | value(i + 2) | value(i + 3)) >= 0) {
    i += 4;
  }
  while (i < text.size() && value(i) >= 0) ++i;
  return i;
}

// True when every byte of `text` is URL-safe Base64. The bytes are tested without an early
// exit, which is faster on the valid texts that are nearly all there is.
bool all_url_safe(std::string_view text) {
  bool safe = true;
  for (const char c : text) safe &= URL_SAFE[static_cast<unsigned char>(c)];
  return safe;
}

}  // namespace

std::optional<std::uint8_t> check_version(const JsonValue& message,
                                          std::span<const std::uint8_t> versions) {
  const std::optional<double> v = number_member(message, "v");
  if (!v) return std::nullopt;
  for (const std::uint8_t version : versions) {
    if (static_cast<double>(version) == *v) return version;
  }
  return std::nullopt;
}

bool base64_shape(std::string_view text, std::size_t min, std::optional<std::size_t> max) {
  // The body runs up to the first byte outside the alphabet; only "=" may follow it.
  const std::size_t body = standard_run(text);
  if (body < min || (max && body > *max)) return false;
  const std::string_view tail = text.substr(body);
  return tail.size() <= MAX_PAD &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return c == '='; });
}

bool valid_key(std::string_view text) {
  if (!base64_shape(text, KEY_MIN_CHARS, std::nullopt)) return false;
  // Decoding k characters yields floor(6k / 8) bytes, so at least KEY_MIN_BYTES of them need
  // KEY_MIN_ENCODED characters before the first "=". Sixteen characters decode to exactly twelve
  // bytes with no bits left over, one to one, so the decoded prefix equals the DER header of an
  // Ed25519 SubjectPublicKeyInfo (30 2A 30 05 06 03 2B 65 70 03 21 00) exactly when the first
  // sixteen characters are its encoding: nothing needs decoding.
  const std::size_t body = std::min(text.find('='), text.size());
  return body >= KEY_MIN_ENCODED && text.starts_with(ED25519_SPKI_PREFIX_BASE64);
}

bool valid_nonce(std::string_view text) {
  return text.size() == NONCE_LEN && all_url_safe(text);
}

bool valid_sig(std::string_view text) { return base64_shape(text, SIG_MIN_CHARS, SIG_MAX_CHARS); }

}  // namespace halvora
