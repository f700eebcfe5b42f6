#include "text/utf8.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvora {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are ill-formed.
// When 0, `*subpart` receives the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t* subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t need;
  std::uint8_t lower = 0x80, upper = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  } else {
    *subpart = 1;
    return 0;
  }
  std::size_t seen = 0;
  for (; seen < need; ++seen) {
    const std::size_t i = pos + 1 + seen;
    if (i >= s.size()) break;
    const std::uint8_t b = byte(i);
    if (b < lower || b > upper) break;
    lower = 0x80;
    upper = 0xBF;
  }
  if (seen == need) return need + 1;
  *subpart = seen + 1;
  return 0;
}

// The length of the run of ASCII bytes at `pos`: messages are nearly all ASCII, so it is looked
// at in blocks: where SSE2 is there, sixty-four bytes at a time, then sixteen, and the last few
// bytes as the one block that ends the text; elsewhere thirty-two bytes at a time, then eight,
// and the last few as the one word that ends the text. The bytes of that last block or word
// before `pos` are already known to be ASCII.
std::size_t ascii_run(std::string_view s, std::size_t pos) {
  const std::size_t start = pos;
#if defined(__SSE2__)
  const auto block_at = [&s](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
  };
  // One bit per byte of the sixteen, set for a byte from 0x80.
  const auto high_bits = [](__m128i block) {
    return static_cast<unsigned>(_mm_movemask_epi8(block));
  };
  for (; pos + 64 <= s.size(); pos += 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(block_at(pos), block_at(pos + 16)),
                                     _mm_or_si128(block_at(pos + 32), block_at(pos + 48)));
    if (high_bits(any) != 0) break;
  }
  for (; pos + 16 <= s.size(); pos += 16) {
    if (const unsigned high = high_bits(block_at(pos)); high != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(high)) - start;
    }
  }
  if (pos < s.size() && s.size() - start >= 16) {
    const std::size_t last = s.size() - 16;
    const unsigned high = high_bits(block_at(last));
    return (high == 0 ? s.size() : last + static_cast<std::size_t>(std::countr_zero(high))) -
           start;
  }
#else
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
  const auto word_at = [&s](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    return word;
  };
  for (; pos + 32 <= s.size(); pos += 32) {
    if ((word_at(pos) | word_at(pos + 8) | word_at(pos + 16) | word_at(pos + 24)) & HIGH_BITS) break;
  }
  for (; pos + 8 <= s.size(); pos += 8) {
    if (word_at(pos) & HIGH_BITS) break;
  }
  if (pos + 8 > s.size() && s.size() - start >= 8 && (word_at(s.size() - 8) & HIGH_BITS) == 0) {
    return s.size() - start;
  }
#endif
  while (pos < s.size() && static_cast<std::uint8_t>(s[pos]) < 0x80) ++pos;
  return pos - start;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
#if defined(__SSE2__)
  // Nearly every message is ASCII only, and most are short: all of a text of sixteen to 256
  // bytes is tested at once, its last block overlapping the one before it. Any other text, and
  // one with a byte from 0x80, is looked at run by run.
  if (bytes.size() >= 16 && bytes.size() <= 256) {
    const auto block_at = [&bytes](std::size_t at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
    };
    __m128i any = block_at(bytes.size() - 16);
    std::size_t at = 0;
    for (; at + 64 <= bytes.size(); at += 64) {
      any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(block_at(at), block_at(at + 16)),
                                           _mm_or_si128(block_at(at + 32), block_at(at + 48))));
    }
    for (; at + 16 <= bytes.size(); at += 16) any = _mm_or_si128(any, block_at(at));
    if (_mm_movemask_epi8(any) == 0) return true;
  }
#endif
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos += ascii_run(bytes, pos);
    if (pos == bytes.size()) break;
    std::size_t subpart;
    const std::size_t n = sequence_length(bytes, pos, &subpart);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

void append_utf8_repaired(std::string& out, std::string_view bytes) {
  std::size_t run = 0;  // start of the well-formed run not yet copied
  for (std::size_t pos = 0; pos < bytes.size();) {
    pos += ascii_run(bytes, pos);
    if (pos == bytes.size()) break;
    std::size_t subpart;
    const std::size_t n = sequence_length(bytes, pos, &subpart);
    if (n != 0) {
      pos += n;
      continue;
    }
    out.append(bytes.substr(run, pos - run));
    out.append(kReplacement);
    pos += subpart;
    run = pos;
  }
  out.append(bytes.substr(run));
}

std::string decode_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_repaired(out, bytes);
  return out;
}

}  // namespace halvora
