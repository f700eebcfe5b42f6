#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include <fast_float/fast_float.h>

#include "frames/replies.h"

namespace halvora {
namespace {

struct Case {
  double x;
  const char* text;
};

TEST(ExpiresInText, LaysOutEachRange) {
  const Case cases[] = {
      // Whole numbers below 1e15: plain integers.
      {300, "300"},
      {3e2, "300"},
      {1, "1"},
      {999999999999999.0, "999999999999999"},
      // Whole numbers from 1e15 up to below 1e16: digits, zeros, ".0".
      {1e15, "1000000000000000.0"},
      {2.5e15, "2500000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // nearest double of 2^53 + 1
      // A point inside the digits.
      {299.75, "299.75"},
      {999999999999999.9, "999999999999999.9"},
      {123456789012345.6, "123456789012345.6"},
      {1e15 + 0.5, "1000000000000000.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      // Down to 1e-5: "0.", zeros, digits.
      {0.5, "0.5"},
      {0.00025, "0.00025"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      // Outside: exponent notation.
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e100, "1e+100"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-7, "2.5e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {DBL_MIN, "2.2250738585072014e-308"},
      {DBL_MAX, "1.7976931348623157e+308"},
      // Powers of two, where the nearest decimal of the shortest length misses but the next one
      // up reads back (the double below is half as far away as the one above).
      {0x1p-1017, "7.120236347223045e-307"},
      {0x1p-44, "5.684341886080802e-14"},
      {0x1p-705, "5.940911144672375e-213"},
  };
  for (const Case& c : cases) EXPECT_EQ(expires_in_text(c.x), c.text) << c.text;
}

// The significant digits of a written number: its mantissa without point, leading or trailing
// zeros.
std::string significant_digits(const std::string& text) {
  std::string digits;
  for (const char c : text.substr(0, text.find('e'))) {
    if (c != '.') digits.push_back(c);
  }
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The fewest significant digits at which the correctly rounded decimal of x reads back as x.
int shortest_rounded_digits(double x) {
  for (int precision = 1; precision < 17; ++precision) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%.*e", precision - 1, x);
    if (std::strtod(buffer, nullptr) == x) return precision;
  }
  return 17;
}

// The forms written: 0 or digits without a leading zero, then maybe "." and digits, then maybe
// "e", a sign and digits without a leading zero.
bool written_form(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t whole_start = i;
  const std::size_t whole = digits();
  if (whole == 0 || (whole > 1 && text[whole_start] == '0')) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && text[i] == 'e') {
    if (++i == text.size() || (text[i] != '+' && text[i] != '-')) return false;
    ++i;
    if (i == text.size() || text[i] == '0' || digits() == 0) return false;
  }
  return i == text.size();
}

void check_round_trip(double x) {
  const std::string text = expires_in_text(x);
  ASSERT_TRUE(written_form(text)) << text;
  double back = 0;
  const auto read = fast_float::from_chars(text.data(), text.data() + text.size(), back);
  ASSERT_EQ(read.ptr, text.data() + text.size()) << text;
  ASSERT_EQ(back, x) << text;
  ASSERT_LE(significant_digits(text).size(), static_cast<std::size_t>(shortest_rounded_digits(x)))
      << text;
}

// Every positive finite double reads back exactly, with no digit more than it needs.
TEST(ExpiresInText, RoundTripsRandomDoublesWithFewestDigits) {
  std::mt19937_64 random(20240611);
  std::uniform_int_distribution<std::uint64_t> bits(1, 0x7FEFFFFFFFFFFFFFull);  // positive, finite
  std::uniform_int_distribution<std::uint64_t> whole(1, 20'000'000'000'000'000ull);
  std::uniform_int_distribution<int> cents(1, 10'000'000);
  for (int i = 0; i < 20000; ++i) {
    double x = 0;
    const std::uint64_t pattern = bits(random);
    std::memcpy(&x, &pattern, sizeof x);
    check_round_trip(x);
    check_round_trip(static_cast<double>(whole(random)));  // across the 1e15 and 1e16 cuts
    check_round_trip(cents(random) / 100.0);               // ordinary lifetimes with fractions
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace halvora
