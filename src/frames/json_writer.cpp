#include "frames/json_writer.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/hex_digits.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The length of the run at the start of `text` that is written unchanged, usually all of it.
std::size_t plain_prefix(std::string_view text) {
  std::size_t plain = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where SSE2 is there, the last block overlapping the one before it:
  // a byte needs an escape when it is a quotation mark, a reverse solidus, or at most 0x1F.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const auto escapes_at = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
  };
  for (; plain + 16 <= text.size(); plain += 16) {
    if (const unsigned escapes = escapes_at(plain); escapes != 0) {
      return plain + static_cast<std::size_t>(std::countr_zero(escapes));
    }
  }
  if (plain < text.size() && text.size() >= 16) {
    // The bytes of the last block before `plain` are already known to need none.
    const std::size_t last = text.size() - 16;
    const unsigned escapes = escapes_at(last);
    return escapes == 0 ? text.size() : last + static_cast<std::size_t>(std::countr_zero(escapes));
  }
#endif
  for (std::uint64_t word; text.size() - plain >= 8; plain += 8) {
    std::memcpy(&word, text.data() + plain, 8);
    if (!word_needs_no_escape(word)) break;
  }
  while (plain < text.size() && QUOTE_ESCAPES[static_cast<unsigned char>(text[plain])] == 0) {
    ++plain;
  }
  return plain;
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

std::size_t quoted_size(std::string_view text) {
  const std::size_t plain = plain_prefix(text);
  std::size_t size = plain + 2;
  for (const char c : text.substr(plain)) size += escape_size(c);
  return size;
}

char* quote_into(char* at, std::string_view text) {
  *at++ = '"';
  const std::size_t plain = plain_prefix(text);
  at = copy_into(at, text.substr(0, plain));
  for (const char c : text.substr(plain)) {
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
  const char* const first = at;
  for (const WrittenMember& member : members) {
    if (at != first) *at++ = ',';
    *at++ = '"';
    at = copy_into(at, member.name);
    *at++ = '"';
    *at++ = ':';
    switch (member.form) {
      case ValueForm::json:
        at = copy_into(at, member.value);
        break;
      case ValueForm::plain:
        *at++ = '"';
        at = copy_into(at, member.value);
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
