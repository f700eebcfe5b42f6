/*
 * Checks how a reply is translated: what is accepted, how it is rewritten, and what is refused.
 * Each case is a pattern with short marks for long key, nonce, code and signature texts; fill
 * expands the marks, reply parses the result and translates it, and the test compares the outcome
 * with an exact text or with nullopt. Values that JSON text cannot express are set directly in a
 * parsed message instead.
 */
#include "frames/replies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "frames/json_reader.h"
#include "frames/word_lists.h"
#include "support/frames_helpers.h"
#include "support/member_values.h"

namespace halvora {
namespace {

// Well-formed member texts: two Ed25519 keys, a nonce, a code and a signature.
const std::string& K = testing::kKey;
const std::string& D = testing::kOtherKey;
const std::string& N = testing::kNonce;
const std::string& C = testing::kCode;
const std::string& S = testing::kSig;

// The text with $K, $D, $N, $C and $S replaced by the member texts above.
std::string fill(std::string_view pattern) {
  std::string text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A "$" at the very end has no letter after it and is copied as it is, which also keeps the
    // ++i below inside the pattern.
    if (pattern[i] != '$' || i + 1 == pattern.size()) {
      text.push_back(pattern[i]);
      continue;
    }
    // Just one letter is taken after the "$", so "$CA" means the code followed by an "A", which
    // makes it one character too long. Inserted text is not searched for further marks.
    switch (pattern[++i]) {
      case 'K':
        text += K;
        break;
      case 'D':
        text += D;
        break;
      case 'N':
        text += N;
        break;
      case 'C':
        text += C;
        break;
      case 'S':
        text += S;
        break;
      default:
        // An unknown mark stays in the text with its "$", so a typing error shows up in the
        // failure output.
        text.push_back('$'), text.push_back(pattern[i]);
    }
  }
  return text;
}

// Returns nullopt both for a refused reply and for text that is not JSON. The second case also
// records a failure; without that, a mistyped pattern in the rejection test would pass, because
// nullopt is what that test expects.
std::optional<std::string> reply(std::string_view pattern) {
  const std::string json = fill(pattern);
  JsonValue value;
  if (!parse_value(json, value)) {
    ADD_FAILURE() << "not JSON: " << json;
    return std::nullopt;
  }
  return translate_reply(value);
}

// Both texts are patterns, expanded by fill before use, so the same mark stands for the same text
// on both sides.
struct Accepted {
  const char* received;
  const char* written;
};

TEST(TranslateReply, RebuildsEachTypeInItsOwnOrder) {
  const Accepted cases[] = {
      {R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"$N"})",
       R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"$N"})"},
      {R"({"v":3,"t":"grant","code":"$C","expires_in":300,"sig":"$S"})",
       R"({"v":3,"t":"grant","code":"$C","expires_in":300,"sig":"$S"})"},
      {R"({"v":3,"t":"seeded","result":"joined"})", R"({"v":3,"t":"seeded","result":"joined"})"},
      {R"({"v":2,"t":"refuse","reason":"rate_limited"})",
       R"({"v":2,"t":"refuse","reason":"rate_limited"})"},
      // Any member order in, the type's order out; unknown members dropped; 3.0 written 3.
      {R"( {"snonce":"$N","debug":true,"hub_pk":"$K","t":"offer","v":3.0,"x":[{}]} )",
       R"({"v":3,"t":"offer","hub_pk":"$K","snonce":"$N"})"},
      {R"({"device_pk":"$D","snonce":"$N","v":3,"hub_pk":"$K","t":"offer-seed"})",
       R"({"v":3,"t":"offer-seed","hub_pk":"$K","device_pk":"$D","snonce":"$N"})"},
      // No member is compared with another.
      {R"({"v":3,"t":"offer-seed","hub_pk":"$K","device_pk":"$K","snonce":"$N"})",
       R"({"v":3,"t":"offer-seed","hub_pk":"$K","device_pk":"$K","snonce":"$N"})"},
      {R"({"sig":"$S","t":"accept-seed","v":3e0})", R"({"v":3,"t":"accept-seed","sig":"$S"})"},
      {R"({"sig":"$S","expires_in":3e2,"code":"$C","t":"grant","v":2})",
       R"({"v":2,"t":"grant","code":"$C","expires_in":300,"sig":"$S"})"},
      {R"({"v":2,"t":"grant","code":"$C","expires_in":0.5,"sig":"$S"})",
       R"({"v":2,"t":"grant","code":"$C","expires_in":0.5,"sig":"$S"})"},
      {R"({"v":2,"t":"grant","code":"$C","expires_in":1e15,"sig":"$S"})",
       R"({"v":2,"t":"grant","code":"$C","expires_in":1000000000000000.0,"sig":"$S"})"},
      {R"({"v":2,"t":"grant","code":"$C","expires_in":1E16,"sig":"$S"})",
       R"({"v":2,"t":"grant","code":"$C","expires_in":1e+16,"sig":"$S"})"},
      {R"({"v":2,"t":"grant","code":"$C","expires_in":4.9e-324,"sig":"$S"})",
       R"({"v":2,"t":"grant","code":"$C","expires_in":5e-324,"sig":"$S"})"},
      {R"({"v":3,"t":"seeded","result":"already"})", R"({"v":3,"t":"seeded","result":"already"})"},
      // The last of a repeated member is tested and written.
      {R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"bad","snonce":"$N"})",
       R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"$N"})"},
      {R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"$N","hub_pk":"$D"})",
       R"({"v":2,"t":"offer","hub_pk":"$D","snonce":"$N"})"},
      // Escaped letters arrive decoded and leave plain.
      {R"({"v":2,"t":"off\u0065r","hub_pk":"$K","snonce":"\u0079MnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"})",
       R"({"v":2,"t":"offer","hub_pk":"$K","snonce":"$N"})"},
  };
  for (const Accepted& c : cases) {
    // An optional is compared with a plain string here, so a refused reply fails as well as a
    // wrong text.
    EXPECT_EQ(reply(c.received), fill(c.written)) << c.received;
  }
}

TEST(TranslateReply, ForwardsEveryRefusalReason) {
  // Runs over the relay's own list, so a reason added there is covered without a new case. The
  // type comes first and the version last on input, which tests reordering too.
  for (const std::string_view reason : REFUSAL_REASONS) {
    const std::string json = R"({"t":"refuse","reason":")" + std::string(reason) + R"(","v":3})";
    EXPECT_EQ(reply(json), R"({"v":3,"t":"refuse","reason":")" + std::string(reason) + R"("})");
  }
}

TEST(TranslateReply, RejectsWhatBreaksARule) {
  // The only check is for nullopt, which does not tell which rule refused the reply, so a new case
  // should be well formed apart from the one fault it is about. The grant codes show this: one has
  // 42 characters, one has 44, and two have the right 43 but contain "+" or "/". An expires_in of
  // -0.0 is refused because it equals 0 and is not greater.
  const char* const cases[] = {
      // Not an object, or no usable type.
      R"([{"v":2,"t":"refuse","reason":"denied"}])",
      R"("offer")",
      "null",
      R"({"v":2,"reason":"denied"})",
      R"({"v":2,"t":5,"reason":"denied"})",
      R"({"v":2,"T":"refuse","reason":"denied"})",
      R"({"v":2,"t":"Refuse","reason":"denied"})",
      R"({"v":2,"t":"refuse ","reason":"denied"})",
      R"({"v":2,"t":"hello","reason":"denied"})",
      // Versions.
      R"({"v":2,"t":"offer-seed","hub_pk":"$K","device_pk":"$D","snonce":"$N"})",
      R"({"v":2,"t":"accept-seed","sig":"$S"})",
      R"({"v":2,"t":"seeded","result":"joined"})",
      R"({"v":"3","t":"offer","hub_pk":"$K","snonce":"$N"})",
      R"({"v":4,"t":"offer","hub_pk":"$K","snonce":"$N"})",
      R"({"t":"offer","hub_pk":"$K","snonce":"$N"})",
      R"({"v":2.5,"t":"refuse","reason":"denied"})",
      // Member tests.
      R"({"v":2,"t":"offer","hub_pk":"$N","snonce":"$N"})",
      R"({"v":2,"t":"offer","hub_pk":"$K"})",
      R"({"v":2,"t":"offer","hub_pk":"$K","snonce":null})",
      R"({"v":3,"t":"offer-seed","hub_pk":"$K","device_pk":"$C","snonce":"$N"})",
      R"({"v":3,"t":"accept-seed","sig":"$C"})",
      R"({"v":3,"t":"seeded","result":"joined "})",
      R"({"v":3,"t":"seeded","result":"Already"})",
      R"({"v":3,"t":"seeded","result":""})",
      R"({"v":2,"t":"refuse","reason":"Denied"})",
      R"({"v":2,"t":"refuse","reason":"denied "})",
      R"({"v":2,"t":"refuse","reason":" protocol"})",
      R"({"v":2,"t":"refuse","reason":"rate-limited"})",
      R"({"v":2,"t":"refuse","reason":""})",
      R"({"v":2,"t":"refuse","reason":["denied"]})",
      R"({"v":2,"t":"refuse"})",
      // grant: code, expires_in, sig.
      R"({"v":3,"t":"grant","code":"$C","expires_in":"300","sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","expires_in":0,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","expires_in":-0.0,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","expires_in":-60,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","expires_in":null,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","sig":"$S"})",
      R"({"v":3,"t":"grant","code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh","expires_in":300,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$CA","expires_in":300,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"+AECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","expires_in":300,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh/","expires_in":300,"sig":"$S"})",
      R"({"v":3,"t":"grant","code":"$C","expires_in":300,"sig":"$K"})",
  };
  for (const char* c : cases) EXPECT_EQ(reply(c), std::nullopt) << c;
}

// Infinities and NaN cannot be written in JSON (1e400 does not parse), so the finite test is
// reached only through a value built by hand.
TEST(TranslateReply, RejectsExpiresInThatIsNotFinite) {
  JsonValue grant;
  ASSERT_TRUE(
      parse_value(fill(R"({"v":3,"t":"grant","code":"$C","expires_in":1,"sig":"$S"})"), grant));
  // The unchanged grant must pass first, so that the refusals below can only come from the number
  // put into it.
  ASSERT_TRUE(translate_reply(grant));
  JsonValue overflow;
  EXPECT_FALSE(parse_value(fill(R"({"v":3,"t":"grant","code":"$C","expires_in":1e400,"sig":"$S"})"),
                           overflow));
  // Positive infinity is the value that matters most: it is greater than 0, so only a finite test
  // can refuse it. Negative infinity already fails the comparison with 0, and NaN is not greater
  // than anything.
  for (const double x :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    // Overwrites the number in place and leaves the other members valid. The same grant serves
    // each round, since the next value replaces the last one.
    for (JsonMember& member : grant.members) {
      if (member.name == "expires_in") member.number = x;
    }
    EXPECT_EQ(translate_reply(grant), std::nullopt) << x;
  }
}

}  // namespace
}  // namespace halvora
