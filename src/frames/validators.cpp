#include "frames/validators.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvora {
namespace {

// The length of the run at the start of `text` of characters of `alphabet`. Keys, nonces and
// signatures are tested on every message: where SSE2 is there, sixteen bytes at a time (thirty-two
// while that many are left), the last block overlapping the one before it; elsewhere, and for
// texts under sixteen bytes, one by one. The alphabet is known at compile time, so its own two
// characters are constants, and a 63rd character just below "0" (the standard "/") is tested
// with the digits as one range.
template <const Base64Alphabet& alphabet>
std::size_t alphabet_run(std::string_view text) {
#if defined(__SSE2__)
  if (text.size() >= 16) {
    // A byte is in [low, high] exactly when, moved so that `low` lands on -128, it is below
    // -128 + (high - low + 1) as a signed byte: one addition and one comparison per range.
    const auto shift = [](char low) { return _mm_set1_epi8(static_cast<char>(-128 - low)); };
    const auto bound = [](char low, char high) {
      return _mm_set1_epi8(static_cast<char>(-128 + (high - low) + 1));
    };
    constexpr bool c63_below_digits = alphabet.c63 == '0' - 1;
    constexpr char digits_low = c63_below_digits ? alphabet.c63 : '0';
    const __m128i letters_shift = shift('a');
    const __m128i letters_bound = bound('a', 'z');
    const __m128i digits_shift = shift(digits_low);
    const __m128i digits_bound = bound(digits_low, '9');
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i c62 = _mm_set1_epi8(alphabet.c62);
    const __m128i c63 = _mm_set1_epi8(alphabet.c63);
    // One bit per byte of the sixteen at `at`, set for a member.
    const auto members_at = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      // Setting bit 5 takes "A" to "Z" onto "a" to "z" and no other byte into that range.
      const __m128i letters = _mm_cmpgt_epi8(
          letters_bound, _mm_add_epi8(_mm_or_si128(v, case_bit), letters_shift));
      const __m128i digits = _mm_cmpgt_epi8(digits_bound, _mm_add_epi8(v, digits_shift));
      __m128i own = _mm_cmpeq_epi8(v, c62);
      if constexpr (!c63_below_digits) own = _mm_or_si128(own, _mm_cmpeq_epi8(v, c63));
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letters, digits), own)));
    };
    constexpr unsigned ALL = 0xFFFF;
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32) {
      if (const unsigned mask = members_at(i) | members_at(i + 16) << 16; mask != 0xFFFFFFFF) {
        return i + static_cast<std::size_t>(std::countr_one(mask));
      }
    }
    if (i + 16 <= text.size()) {
      if (const unsigned mask = members_at(i); mask != ALL) {
        return i + static_cast<std::size_t>(std::countr_one(mask));
      }
      i += 16;
    }
    if (i == text.size()) return i;
    const std::size_t last = text.size() - 16;
    return last + static_cast<std::size_t>(std::countr_one(members_at(last)));
  }
#endif
  std::size_t i = 0;
  while (i < text.size() && alphabet.members[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Whether `tail`, what follows the Base64 body, is padding only: at most two "=".
bool padding_only(std::string_view tail) {
  return tail.size() <= MAX_PAD &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return c == '='; });
}

}  // namespace

std::optional<std::uint8_t> check_version(const JsonValue& message,
                                          std::span<const std::uint8_t> versions) {
  const std::optional<double> v = number_member(message, "v");
  if (!v) return std::nullopt;
  return accepted_version(*v, versions);
}

bool base64_shape(std::string_view text, std::size_t min, std::optional<std::size_t> max) {
  // The body runs up to the first byte outside the alphabet; only "=" may follow it.
  const std::size_t body = alphabet_run<STANDARD_BASE64>(text);
  if (body < min || (max && body > *max)) return false;
  return padding_only(text.substr(body));
}

bool valid_key(std::string_view text) {
  // base64_shape with the bound below, which is above KEY_MIN_CHARS: no "=" comes before the
  // end of the body, so the body is what precedes the first "=".
  const std::size_t body = alphabet_run<STANDARD_BASE64>(text);
  static_assert(KEY_MIN_ENCODED >= KEY_MIN_CHARS);
  // Decoding k characters yields floor(6k / 8) bytes, so at least KEY_MIN_BYTES of them need
  // KEY_MIN_ENCODED characters before the first "=". Sixteen characters decode to exactly twelve
  // bytes with no bits left over, one to one, so the decoded prefix equals the DER header of an
  // Ed25519 SubjectPublicKeyInfo (30 2A 30 05 06 03 2B 65 70 03 21 00) exactly when the first
  // sixteen characters are its encoding: nothing needs decoding.
  return body >= KEY_MIN_ENCODED && padding_only(text.substr(body)) &&
         text.starts_with(ED25519_SPKI_PREFIX_BASE64);
}

bool valid_nonce(std::string_view text) {
  return text.size() == NONCE_LEN && alphabet_run<URL_SAFE_BASE64>(text) == NONCE_LEN;
}

bool valid_sig(std::string_view text) { return base64_shape(text, SIG_MIN_CHARS, SIG_MAX_CHARS); }

}  // namespace halvora
