/*
 * Checks that the validators of text fields and the functions that explain a refusal agree, and
 * that an explanation names the fault in exact words. A table pairs the two functions under a
 * field name, and the tests reach them through a lookup by that name. One test compares whole
 * messages for chosen bad texts; another edits good and borderline texts at each position and asks
 * whether the explanation is silent just when the validator accepts. The expiry time is a number,
 * so it stands outside the table and its explanation is called directly. The tests share nothing
 * but constants, so they can run in any order.
 */
#include "frames/field_faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "frames/replies.h"
#include "frames/validators.h"
#include "frames/word_lists.h"
#include "url/origin.h"

namespace halvora {
namespace {

// An Ed25519 SubjectPublicKeyInfo, a 64-byte signature and a 32-byte nonce, all valid.
const std::string KEY = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// 64 bytes are 21 groups of three and one byte over: 84 + 2 = 86 characters, then two "=", 88 in
// all. The cases that cut at 85 and 86 rest on these lengths.
const std::string SIG =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==";
// 32 bytes are 256 bits, which take 43 characters of six bits without padding. The text holds both
// "_" and "-", so a check against the standard alphabet would refuse it.
const std::string NONCE = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";

// Both functions must belong to the same field: the tests take the verdict from one and the
// message from the other.
struct Field {
  const char* name;
  std::function<bool(std::string_view)> test;
  // Empty when the text is acceptable, otherwise the message that names the broken rule.
  std::function<Fault(std::string_view)> explain;
};

const Field FIELDS[] = {
    {"key", valid_key, explain_key},
    {"nonce", valid_nonce, explain_nonce},
    {"sig", valid_sig, explain_sig},
    {"origin", valid_origin, explain_origin},
    {"reason", is_refusal_reason, explain_refusal_reason},
    {"result", is_seed_result, explain_seed_result},
};

// The reference points into FIELDS, which lives as long as the program, so callers may keep it.
const Field& field(std::string_view name) {
  for (const Field& f : FIELDS) {
    // The string_view makes this a comparison of characters, not of pointers.
    if (f.name == name) return f;
  }
  // A misspelt name in a case ends the test with an exception instead of checking some other
  // field.
  throw std::logic_error("no such field");
}

// The text with its character at `at` changed to c; a place past its end is an error of the
// test, thrown, not a write beyond the text.
std::string with(std::string text, std::size_t at, char c) {
  // The text is a copy, so KEY and the other constants stay as they are. Places count from 0 here
  // and from 1 in the messages: with(KEY, 20, '-') is reported as character 21.
  text.at(at) = c;
  return text;
}

TEST(FieldFaults, NameTheFirstRuleTheTextBreaks) {
  struct Case {
    const char* field;
    std::string text;
    // Compared as a whole, so a change of wording in an explanation must be made here too.
    std::string reason;
  };
  const Case cases[] = {
      {"key", KEY.substr(0, 58) + "=", "decodes to 43 bytes, at least 44 needed"},
      {"key", "MCowBQ==", "has 6 characters before any \"=\", at least 40 needed"},
      {"key", with(KEY, 20, '-'),
       "character 21 (\"-\") is not in the standard Base64 alphabet (A-Z, a-z, 0-9, \"+\", \"/\"): "
       "that is URL-safe Base64; this member uses \"+\" and \"/\""},
      {"key", with(KEY, 20, '\xc3'),
       "character 21 (byte 0xc3) is not in the standard Base64 alphabet (A-Z, a-z, 0-9, \"+\", "
       "\"/\")"},
      {"key", KEY + "==", "ends in 3 \"=\", at most 2 allowed"},
      {"key", KEY + "A", "has \"A\" after the \"=\" at character 60: \"=\" may only end the text"},
      {"key", "MCowBQYDK2VuAyEA" + KEY.substr(16),
       "does not start with MCowBQYDK2VwAyEA: it decodes to a header of 30 2a 30 05 06 03 2b 65 "
       "6e 03 21 00, not the Ed25519 SubjectPublicKeyInfo header 30 2a 30 05 06 03 2b 65 70 03 "
       "21 00"},
      {"nonce", NONCE.substr(1), "has 42 characters, exactly 43 needed"},
      {"nonce", NONCE + "=", "has 44 characters, exactly 43 needed (no padding: drop the \"=\")"},
      {"nonce", with(NONCE, 0, '+'),
       "character 1 (\"+\") is not in the URL-safe Base64 alphabet (A-Z, a-z, 0-9, \"-\", \"_\"): "
       "that is standard Base64; this member uses \"-\" and \"_\""},
      {"sig", SIG.substr(0, 85), "has 85 characters before any \"=\", 86 to 88 needed"},
      {"sig", SIG.substr(0, 86) + "AAA", "has 89 characters before any \"=\", 86 to 88 needed"},
      {"sig", SIG + "=", "ends in 3 \"=\", at most 2 allowed"},
      {"origin", "https://example.com/",
       "\"https://example.com/\" is not a canonical origin: a path is not allowed; the canonical "
       "form is \"https://example.com\""},
      {"origin", "https://example.com?q",
       "\"https://example.com?q\" is not a canonical origin: a query is not allowed; the "
       "canonical form is \"https://example.com\""},
      {"origin", "https://example.com#top",
       "\"https://example.com#top\" is not a canonical origin: a fragment is not allowed; the "
       "canonical form is \"https://example.com\""},
      {"origin", "https://example.com:443",
       "\"https://example.com:443\" is not a canonical origin: the default port :443 is not "
       "written; the canonical form is \"https://example.com\""},
      {"origin", "http://example.com:080",
       "\"http://example.com:080\" is not a canonical origin: the default port :80 is not "
       "written; the canonical form is \"http://example.com\""},
      {"origin", "http://example.com:08080",
       "\"http://example.com:08080\" is not a canonical origin: a port is written without leading "
       "zeros; the canonical form is \"http://example.com:8080\""},
      {"origin", "https://Example.com",
       "\"https://Example.com\" is not a canonical origin: the host must be in lower case; the "
       "canonical form is \"https://example.com\""},
      {"origin", "HTTPS://example.com",
       "\"HTTPS://example.com\" is not a canonical origin: the scheme must be in lower case; the "
       "canonical form is \"https://example.com\""},
      {"origin", "https://user:pw@example.com",
       "\"https://user:pw@example.com\" is not a canonical origin: user information "
       "(\"user:pw@\") is not allowed; the canonical form is \"https://example.com\""},
      {"origin", " https://example.com",
       "\" https://example.com\" is not a canonical origin: a leading space is not allowed; the "
       "canonical form is \"https://example.com\""},
      {"origin", "https:example.com",
       "\"https:example.com\" is not a canonical origin: the scheme must be followed by exactly "
       "\"://\"; the canonical form is \"https://example.com\""},
      {"origin", "http://0x7f.1",
       "\"http://0x7f.1\" is not a canonical origin: the host \"0x7f.1\" is not in its canonical "
       "form \"127.0.0.1\"; the canonical form is \"http://127.0.0.1\""},
      {"origin", "http://[0:0::1]",
       "\"http://[0:0::1]\" is not a canonical origin: the host \"[0:0::1]\" is not in its "
       "canonical form \"[::1]\"; the canonical form is \"http://[::1]\""},
      {"origin", "ftp://example.com",
       "\"ftp://example.com\" is not a canonical origin: the scheme \"ftp\" is not allowed, only "
       "\"http\" and \"https\""},
      {"origin", "chrome-extension://abc",
       "\"chrome-extension://abc\" is not a canonical origin: the scheme \"chrome-extension\" is "
       "not allowed, only \"http\" and \"https\""},
      {"origin", "example.com",
       "\"example.com\" is not a canonical origin: there is no scheme: an origin starts with "
       "\"https://\" or \"http://\""},
      {"origin", "null",
       "\"null\" is not a canonical origin: \"null\" is the opaque origin (of a sandboxed frame "
       "or a file), which names no site"},
      {"origin", "https://", "\"https://\" is not a canonical origin: there is no host"},
      {"origin", "https://exa mple.com",
       "\"https://exa mple.com\" is not a canonical origin: the host \"exa mple.com\" is not a "
       "valid host"},
      {"origin", "https://example.com:99999",
       "\"https://example.com:99999\" is not a canonical origin: the port \"99999\" is not a "
       "number from 0 to 65535"},
      {"origin", "https://b\xc3\xbc" "cher.de",
       "\"https://b\xc3\xbc" "cher.de\" is not a canonical origin: a non-ASCII character is not "
       "allowed: write the host in its ASCII (Punycode) form"},
      // Ill-formed UTF-8 reaches the test as the U+FFFD the reader puts in its place.
      {"origin", "https://ex\xEF\xBF\xBD" "ample.com",
       "\"https://ex\xEF\xBF\xBD" "ample.com\" is not a canonical origin: character 11 is "
       "U+FFFD, which the relay reads in place of ill-formed UTF-8 (bytes that are not UTF-8): "
       "an origin is ASCII text"},
      {"origin", "https://b%C3%BCcher.de",
       "\"https://b%C3%BCcher.de\" is not a canonical origin: the host \"b%C3%BCcher.de\" is not "
       "ASCII once percent-decoded: write it in its ASCII (Punycode) form"},
      {"origin", "", "is empty: an origin is a scheme, \"://\", a host and an optional port"},
      {"origin", "https://" + std::string(505, 'a'), "is 513 bytes long, at most 512 allowed"},
      {"reason", "nope",
       "\"nope\" is not a refusal reason (accepted: \"denied\", \"rate_limited\", "
       "\"hub_signed_out\", \"hub_not_enrolled\", \"step_up_required\", \"unavailable\", "
       "\"origin_mismatch\", \"client_key_revoked\", \"hub_other_account\", "
       "\"hub_private_vault\", \"protocol\")"},
      {"reason", "Rate-Limited ",
       "\"Rate-Limited \" is not a refusal reason (did you mean \"rate_limited\"? words match "
       "exactly)"},
      {"result", "joined ",
       "\"joined \" is not a seeding result (did you mean \"joined\"? words match exactly)"},
  };
  for (const Case& c : cases) {
    const Field& f = field(c.field);
    // A text that its validator accepts has no fault to compare, so the test stops here and the
    // later cases don't run.
    ASSERT_FALSE(f.test(c.text)) << c.field << " " << c.text;
    // An empty Fault never equals a string, so a silent explanation fails here as well.
    EXPECT_EQ(f.explain(c.text), c.reason) << c.field << " " << c.text;
  }
}

TEST(FieldFaults, ExpiresIn) {
  EXPECT_EQ(explain_expires_in(300), std::nullopt);
  // The smallest positive double: the bound is zero itself, not some small number above it.
  EXPECT_EQ(explain_expires_in(5e-324), std::nullopt);
  EXPECT_EQ(explain_expires_in(-60), "-60 is not a finite number greater than 0");
  EXPECT_EQ(explain_expires_in(0), "0 is not a finite number greater than 0");
  // Infinity is greater than 0, so it takes the check for finiteness to refuse it.
  EXPECT_EQ(explain_expires_in(HUGE_VAL), "inf is not a finite number greater than 0");
  // Numbers are shown as the relay writes them, with their sign.
  EXPECT_EQ(explain_expires_in(-1e-7), "-1e-7 is not a finite number greater than 0");
  // Negative zero compares equal to 0 and is refused like it; only the message shows the sign.
  EXPECT_EQ(explain_expires_in(-0.0), "-0 is not a finite number greater than 0");
  EXPECT_EQ(explain_expires_in(-299.75), "-299.75 is not a finite number greater than 0");
  EXPECT_EQ(explain_expires_in(-1e16), "-1e+16 is not a finite number greater than 0");
}

// Every explanation agrees with its test: silent exactly when the test says yes, over the valid
// examples and every text one edit away from them.
TEST(FieldFaults, SilentExactlyWhenTheTestPasses) {
  // The shortened texts stand on the edges of the rules. A key cut to 40 characters has just the
  // least length, and one deletion takes it to 39; a signature cut to 86 drops to 85 in the same
  // way. KEY + "=" ends in two "=", the most allowed, so one more is too many.
  const std::pair<const char*, std::vector<std::string>> seeds[] = {
      {"key", {KEY, KEY.substr(0, 59), KEY + "=", KEY.substr(0, 40)}},
      {"nonce", {NONCE}},
      {"sig", {SIG, SIG.substr(0, 86), SIG.substr(0, 88)}},
      {"origin",
       {"https://example.com", "http://example.com:8080", "http://127.0.0.1", "https://[::1]:8443",
        "https://xn--bcher-kva.de", "http://a"}},
      {"reason", {"denied", "protocol"}},
      {"result", {"joined", "already"}},
  };
  // "+", "/", "-" and "_" tell the two Base64 alphabets apart, "=" is padding, and the marks from
  // "." to "#" can move the borders between the parts of a URL. \xc3 opens a two-byte UTF-8
  // sequence that no ASCII neighbour completes.
  const std::string edits = "Aa0+/-_=.:/[]@%?# \t\x7f\xc3";
  for (const auto& [name, texts] : seeds) {
    const Field& f = field(name);
    for (const std::string& seed : texts) {
      // The doubled seed breaks length limits and puts padding in the middle of a text that ends
      // in it.
      std::vector<std::string> variants = {seed, "", seed + seed};
      // The last round, at i == seed.size(), only appends: there is no character left to delete or
      // replace, and with() would throw. For the 43-character nonce and 21 edits this gives 3 + 43
      // + 21 * 44 + 21 * 43 = 1873 variants.
      for (std::size_t i = 0; i <= seed.size(); ++i) {
        if (i < seed.size()) variants.push_back(seed.substr(0, i) + seed.substr(i + 1));
        for (const char c : edits) {
          variants.push_back(seed.substr(0, i) + c + seed.substr(i));
          if (i < seed.size()) variants.push_back(with(seed, i, c));
        }
      }
      for (const std::string& text : variants) {
        const Fault fault = f.explain(text);
        // Catches both a refusal left unexplained and a complaint about a text that passes.
        EXPECT_EQ(fault.has_value(), !f.test(text)) << name << " " << text;
        if (fault) {
          EXPECT_FALSE(fault->empty()) << name << " " << text;
          // Saying just that the text differs from its canonical form would not tell the sender
          // which rule it breaks.
          EXPECT_EQ(fault->find("differs from its canonical form"), std::string::npos) << text;
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvora
