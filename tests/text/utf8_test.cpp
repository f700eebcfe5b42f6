#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct Case {
  std::string input;
  std::string repaired;
};

// Maximal subparts: one replacement for a truncated sequence, one per byte that cannot start or
// continue one.
TEST(Utf8, RepairsMaximalSubparts) {
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\x80z", "a" + R + "z"},
      {"\xC3", R},
      {"\xE2\x82", R},
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", R + R + R},        // E0 needs A0..BF next
      {"\xED\xA0\x80", R + R + R},        // surrogates
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8(c.input), c.repaired) << testing::PrintToString(c.input);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.repaired) << testing::PrintToString(c.input);
  }
}

// Texts are scanned for ASCII in blocks: a non-ASCII byte is found wherever it stands, first,
// across and at the end of a block, and in texts of every length around the block sizes.
TEST(Utf8, FindsANonAsciiByteWhereverItStands) {
  for (std::size_t size = 1; size <= 300; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      std::string text(size, 'a');
      text[at] = '\xFF';
      ASSERT_FALSE(is_valid_utf8(text)) << size << " " << at;
      ASSERT_EQ(decode_utf8(text), std::string(at, 'a') + R + std::string(size - at - 1, 'a'))
          << size << " " << at;
      if (at + 1 < size) {
        text[at] = '\xC3';
        text[at + 1] = '\xA9';
        ASSERT_TRUE(is_valid_utf8(text)) << size << " " << at;
        ASSERT_EQ(decode_utf8(text), text) << size << " " << at;
      }
    }
    ASSERT_TRUE(is_valid_utf8(std::string(size, 'a'))) << size;
  }
}

TEST(Utf8, AllFfBytesGrowThreefold) {
  EXPECT_EQ(decode_utf8(std::string(1500, '\xFF')).size(), 4500u);
}

}  // namespace
}  // namespace halvora
