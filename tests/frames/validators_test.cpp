/*
 * Checks the four member validators and the version check against tables of texts paired with the
 * expected answer. Sample key, nonce and signature constants come from the shared test support;
 * most failing inputs are made from them by cutting, appending or changing one character, so a
 * rejection points at that one difference. A last test sweeps bad bytes through every required
 * position.
 */
#include "frames/validators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/frames_helpers.h"
#include "support/member_values.h"

namespace halvora {
namespace {

// The text with its character at `at` changed to c; a place past its end is an error of the
// test, thrown, not a write beyond the text.
std::string with(std::string text, std::size_t at, char c) {
  text.at(at) = c;
  return text;
}

// An Ed25519 SubjectPublicKeyInfo and the same key under the X25519 header ("...K2Vu...").
const std::string& KEY = testing::kKey;
// Four characters carry three bytes, so index 11 holds the low six bits of the ninth byte. Going
// from 'w' (48) to 'u' (46) turns 0x70 into 0x6e, the one byte in which the two algorithm
// identifiers differ.
const std::string X25519_KEY = with(KEY, 11, 'u');
// 44 bytes are 352 bits, which need 59 characters before the pad.
const std::string KEY59 = KEY.substr(0, 59);
const std::string& SIG = testing::kSig;
// A 64-byte signature is 512 bits, which need 86 characters before the pad.
const std::string SIG86 = SIG.substr(0, 86);
const std::string& NONCE = testing::kNonce;

TEST(Validators, CheckVersion) {
  // The number's value decides, not its spelling. 258 would become 2 if narrowed to eight bits
  // before the comparison, and 2.0000000000000004 is the next double above 2, so neither may pass.
  const std::pair<const char*, std::optional<std::uint8_t>> two_three[] = {
      {"2", 2},     {"2.0", 2},
      {"3", 3},     {"3e0", 3},
      {"30e-1", 3}, {"1", {}},
      {"4", {}},    {"2.5", {}},
      {"-2", {}},   {"\"2\"", {}},
      {"true", {}}, {"null", {}},
      {"[2]", {}},  {"2.0000000000000004", {}},
      {"258", {}},  {"0", {}},
  };
  for (const auto& [v, expected] : two_three) {
    // The text is spliced in raw, so "\"2\"" arrives as a JSON string and must not count as a
    // number.
    const auto message = parse_message(std::string("{\"v\":") + v + "}");
    ASSERT_TRUE(message) << v;
    EXPECT_EQ(check_version(*message, VERSIONS_2_3), expected) << v;
  }
  // Member names are case sensitive: "V" does not stand in for "v".
  const auto missing = parse_message(R"({"V":2})");
  EXPECT_EQ(check_version(*missing, VERSIONS_2_3), std::nullopt);
  const auto two = parse_message(R"({"v":2})");
  EXPECT_EQ(check_version(*two, VERSIONS_3), std::nullopt);
  const auto three = parse_message(R"({"v":3.0})");
  EXPECT_EQ(check_version(*three, VERSIONS_3), 3);
}

TEST(Validators, Base64ShapeCountsCharactersBeforeThePad) {
  struct Case {
    std::string text;
    std::size_t min;
    std::optional<std::size_t> max;
    bool ok;
  };
  // Only the shape is tested: up to two pads, at the end, with no need for a length divisible by
  // four. "=" passes with a minimum of 0 because it holds zero characters and one pad.
  const Case cases[] = {
      {"", 0, std::nullopt, true},
      {"", 1, std::nullopt, false},
      {"abcd", 4, 4, true},
      {"abc", 4, std::nullopt, false},
      {"abcde", 4, 4, false},
      {"abcd==", 4, 4, true},  // pads do not count toward the bounds
      {"ab+/", 0, std::nullopt, true},
      {"ab-_", 0, std::nullopt, false},
      {"a=b", 0, std::nullopt, false},
      {"a===", 0, std::nullopt, false},
      {"=", 0, std::nullopt, true},
      {"ab\xC3\xA9", 0, std::nullopt, false},
      {"ab c", 0, std::nullopt, false},
      {"abc=\n", 0, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_shape(c.text, c.min, c.max), c.ok) << ::testing::PrintToString(c.text);
  }
}

TEST(Validators, ValidKey) {
  // Pads are optional, up to two, and the length has a minimum but no maximum.
  const std::pair<std::string, bool> cases[] = {
      {KEY, true},
      {KEY59, true},
      {KEY59 + "==", true},
      {KEY59 + "===", false},
      {KEY59 + "=A", false},
      {KEY + "A", false},
      {with(KEY, 20, '-'), false},
      {with(KEY, 30, '_'), false},
      {KEY.substr(0, 58) + "=", false},  // 43 bytes
      {KEY.substr(0, 58), false},
      {X25519_KEY, false},
      {with(KEY, 15, 'B'), false},  // the prefix's last byte is no longer 0
      {KEY59 + KEY59, true},        // longer: bytes after the key are not examined
      {"MCowBQYDK2VwAyEA", false},
      {"", false},
      {"=" + KEY59, false},
      {KEY.substr(0, 40) + "\xC3\xA9" + KEY.substr(42), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_key(text), ok) << text;
}

TEST(Validators, ValidNonce) {
  // Exactly 43 characters of the URL-safe alphabet, unpadded. The case ending in two non-ASCII
  // bytes keeps that length, so only the alphabet can reject it.
  const std::pair<std::string, bool> cases[] = {
      {NONCE, true},
      {std::string(43, 'A'), true},
      {std::string(43, '-'), true},
      {NONCE.substr(0, 42), false},
      {NONCE + "A", false},
      {with(NONCE, 0, '+'), false},
      {with(NONCE, 10, '/'), false},
      {with(NONCE, 42, '='), false},
      {with(NONCE, 5, ' '), false},
      {NONCE.substr(0, 41) + "\xC3\xA9", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_nonce(text), ok) << text;
}

TEST(Validators, ValidSig) {
  // 86 to 88 characters, then at most two pads, so the longest accepted text here has 90.
  const std::pair<std::string, bool> cases[] = {
      {SIG, true},
      {SIG86, true},
      {SIG86 + "A", true},
      {SIG86 + "AB", true},
      {SIG86 + "A=", true},
      {SIG86 + "AB==", true},
      {SIG86.substr(0, 85), false},
      {SIG86.substr(0, 85) + "==", false},
      {SIG86 + "ABC", false},
      {SIG86 + "===", false},
      {SIG86 + "=A", false},
      {with(SIG, 40, '-'), false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(valid_sig(text), ok) << text;
}

// A byte just outside each range of an alphabet, or outside ASCII, fails a member wherever it
// stands: first, in the middle, in the last bytes.
TEST(Validators, AByteOutsideTheAlphabetFailsAnywhere) {
  const std::string outside = std::string("@[`{:. ") + "\x80\xff";
  for (std::size_t at = 0; at < KEY.size(); ++at) {
    for (const char c : outside + "-_") {
      EXPECT_FALSE(valid_key(with(KEY, at, c))) << at << " " << int(c);
    }
  }
  for (std::size_t at = 0; at < NONCE.size(); ++at) {
    for (const char c : outside + "+/=") {
      EXPECT_FALSE(valid_nonce(with(NONCE, at, c))) << at << " " << int(c);
    }
  }
  // Stops after the 86 required characters, since what follows them is optional.
  for (std::size_t at = 0; at < SIG86.size(); ++at) {
    for (const char c : outside + "-_") {
      EXPECT_FALSE(valid_sig(with(SIG, at, c))) << at << " " << int(c);
    }
  }
  // The unchanged values must pass, or the rejections above would prove nothing.
  EXPECT_TRUE(valid_key(KEY) && valid_nonce(NONCE) && valid_sig(SIG) && valid_sig(SIG86));
}

}  // namespace
}  // namespace halvora
