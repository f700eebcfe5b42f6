// The checker's words for the first rule a message breaks, from the one walker the relay runs:
// the checker refuses exactly what the relay refuses, and names the member and rule.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "frames/replies.h"
#include "frames/requests.h"
#include "support/frames_helpers.h"
#include "support/relay_harness.h"

namespace halvora {
namespace {

// 60 characters, 59 of them before the single "=". One case cuts this to 58 plus "=", which
// decodes to 43 bytes and falls one short of the 44 the rule needs, so changing the length here
// breaks that case's expected text.
const std::string KEY = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// 88 characters in all, the padded Base64 length of 64 bytes.
const std::string SIG = std::string(86, 'S') + "==";
// Exactly the 43 characters the rule demands. The closing "_" exists only in the URL-safe
// alphabet, so a passing message also shows that this alphabet is accepted.
const std::string NONCE = std::string(42, 'n') + "_";

// A request that passes every rule. Cases derive from it by swapping one part, so the explanation
// they get can come only from that part.
const std::string HELLO = R"({"v":3,"t":"hello","pk":")" + KEY + R"(","cnonce":")" + NONCE +
                          R"(","origin":"https://example.com"})";
// The reply counterpart. NONCE serves as the code here, so replacing NONCE in this text alters
// "code".
const std::string GRANT = R"({"v":3,"t":"grant","code":")" + NONCE +
                          R"(","expires_in":300,"sig":")" + SIG + R"("})";

// The checker's answer for each text, one message per line, from one run of the doctor:
// "member: reason", or "reason" alone for the whole message; "" when the message passes.
std::vector<std::string> said(const std::vector<std::string>& texts, const char* option) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a doctor that exits early turns the write below into a failed
  // expectation instead of killing the whole test process.
  std::string input;
  // The newline is what separates messages, so a case text must not contain a raw one: it would
  // shift the numbering of all answers after it. Other bytes, ill-formed UTF-8 included, go
  // through as they are.
  for (const std::string& text : texts) input += text + "\n";
  testing::Relay doctor(HALVORA_DOCTOR_BINARY, {"HOME=/nonexistent"}, {}, {option, "-"});
  EXPECT_TRUE(doctor.spawned());
  EXPECT_TRUE(doctor.send_raw(input));
  // Closing the input marks the end of the messages; it has to come after the send and before the
  // output is collected.
  doctor.close_in();
  const std::string out = doctor.stdout_text();
  // Only -1 fails. One run mixes passing and refused messages, so no particular other code is
  // asked for here.
  EXPECT_NE(doctor.exit_code(), -1);
  std::vector<std::string> answers;
  // Only lines ended by a newline count. An answer cut off midway is dropped, and the caller's
  // size check then reports it.
  for (std::size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::string line = out.substr(start, end - start);
    const std::string label = "line " + std::to_string(answers.size() + 1) + ": ";
    answers.push_back(line.starts_with(label) ? line.substr(label.size()) : "");
  }
  return answers;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. If the part is absent, find gives npos and replace throws
  // std::out_of_range, so a stale case fails instead of quietly testing the unchanged text.
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each case's explanation is the expected one, and the relay's translation refuses exactly the
// cases that have one.
template <std::size_t N>
void expect_said(const std::pair<std::string, std::string> (&cases)[N], const char* option,
                 std::optional<std::string> (*translate)(const JsonValue&)) {
  std::vector<std::string> texts;
  for (const auto& c : cases) texts.push_back(c.first);
  const std::vector<std::string> answers = said(texts, option);
  // Stops here on a mismatch, since the loop indexes answers by case number.
  ASSERT_EQ(answers.size(), N);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& [text, expected] = cases[i];
    EXPECT_EQ(answers[i], expected) << text;
    JsonValue value;
    // Every case must be well-formed JSON, even "[1]" or one with a stray 0xff byte, so that a
    // refusal comes from the message rules and not from the parser.
    ASSERT_TRUE(parse_value(text, value)) << text;
    // An empty expectation means the relay must accept: HELLO has to translate, while a "prove"
    // without "sig" has to give no value.
    EXPECT_EQ(translate(value).has_value(), expected.empty()) << text;
  }
}

TEST(Explanations, RequestsNameTheFirstFailingRule) {
  // Several cases break more than one rule to pin the order: with "v":4 and "sig":"x", the version
  // is named. 2.0000000000000004 is the next double above 2, so rounding or truncating the version
  // would wrongly accept it. In the second ill-formed "sig", four bytes replace four: bytes 41 and
  // 42 form a valid character, and the broken sequence starts at 43, the byte reported.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "the message is an array, not an object"},
      {R"({"v":3})", "t: missing: every message names its type in \"t\""},
      {R"({"t":5})", "t: is a number, not a string"},
      {R"({"t":"Hello","v":3})",
       "t: \"Hello\" is not a request type (accepted: \"hello\", \"hello-seed\", \"prove\", "
       "\"forget\", \"seed\")"},
      {R"({"t":"offer","v":3})",
       "t: \"offer\" is not a request type (accepted: \"hello\", \"hello-seed\", \"prove\", "
       "\"forget\", \"seed\"); \"offer\" is a reply, which the hub sends"},
      {R"({"t":"prove","v":4,"sig":"x"})", "v: 4 is not a version of \"prove\" (accepted: 2, 3)"},
      {R"({"t":"seed","v":2})", "v: 2 is not a version of \"seed\" (accepted: 3)"},
      {R"({"t":"prove","v":"3"})", "v: is a string, not a number"},
      {R"({"t":"prove"})", "v: missing"},
      {R"({"t":"prove","v":2.5})", "v: 2.5 is not a version of \"prove\" (accepted: 2, 3)"},
      {R"({"t":"prove","v":2.0000000000000004})",
       "v: 2.0000000000000004 is not a version of \"prove\" (accepted: 2, 3)"},
      {R"({"t":"prove","v":-1e300})", "v: -1e+300 is not a version of \"prove\" (accepted: 2, 3)"},
      {R"({"t":"prove","v":3})", "sig: missing"},
      {R"({"t":"prove","v":3,"sig":null})", "sig: is null, not a string"},
      {replaced(HELLO, "https://example.com", "https://example.com/"),
       "origin: \"https://example.com/\" is not a canonical origin: a path is not allowed; the "
       "canonical form is \"https://example.com\""},
      {replaced(HELLO, KEY, KEY.substr(0, 58) + "="), "pk: decodes to 43 bytes, at least 44 needed"},
      // Ill-formed UTF-8 is named at its byte as written, before a rule counts the U+FFFD the
      // relay reads in its place; a U+FFFD written as such is a character like any other.
      {replaced(HELLO, "https://example.com", "https://ex\xFF" "ample.com"),
       "origin: ill-formed UTF-8 at byte 11 of its value (0xff), which the relay reads as "
       "U+FFFD; this member holds ASCII text only"},
      {replaced(HELLO, "https://example.com", "https://ex\\ufffdample.com"),
       "origin: \"https://ex\xEF\xBF\xBD" "ample.com\" is not a canonical origin: character 11 "
       "is U+FFFD, which the relay reads in place of ill-formed UTF-8 (bytes that are not "
       "UTF-8): an origin is ASCII text"},
      {R"({"t":"prove","v":3,"sig":")" + std::string("\xFF") + SIG.substr(1) + R"("})",
       "sig: ill-formed UTF-8 at byte 1 of its value (0xff), which the relay reads as U+FFFD; "
       "this member holds ASCII text only"},
      {R"({"t":"prove","v":3,"sig":")" + SIG.substr(0, 40) + "\xC3\xA9\xE2\x82" +
           SIG.substr(44) + R"("})",
       "sig: ill-formed UTF-8 at byte 43 of its value (0xe2), which the relay reads as U+FFFD; "
       "this member holds ASCII text only"},
      {R"({"t":"pr)" "\xFF" R"(ove","v":3})",
       "t: ill-formed UTF-8 at byte 3 of its value (0xff), which the relay reads as U+FFFD; "
       "this member holds ASCII text only"},
      {replaced(HELLO, NONCE, std::string(41, 'n') + "/="),
       "cnonce: is standard Base64 (\"/\" at character 42, \"=\" padding); this member uses the "
       "URL-safe alphabet without padding: \"-\" for \"+\", \"_\" for \"/\", and no \"=\""},
      // The first failing member in test order is named, not a later one.
      {replaced(replaced(HELLO, KEY, "x"), NONCE, "y"),
       "pk: has 1 character before any \"=\", at least 40 needed"},
      {replaced(HELLO, NONCE, NONCE + "A"), "cnonce: has 44 characters, exactly 43 needed"},
      {HELLO, ""},
  };
  expect_said(cases, "--check-request", translate_request);
}

TEST(Explanations, RepliesNameTheFirstFailingRule) {
  // The bad "code" drops one character and adds "+", keeping the length at 43 so that the alphabet
  // rule is the one to fail, at character 43.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"v":3,"t":"hello"})",
       "t: \"hello\" is not a reply type (accepted: \"offer\", \"offer-seed\", \"accept-seed\", "
       "\"grant\", \"seeded\", \"refuse\"); \"hello\" is a request, which the extension sends"},
      {R"({"v":2,"t":"seeded","result":"joined"})",
       "v: 2 is not a version of \"seeded\" (accepted: 3)"},
      {R"({"v":3,"t":"refuse","reason":"unknown"})",
       "reason: \"unknown\" is not a refusal reason (accepted: \"denied\", \"rate_limited\", "
       "\"hub_signed_out\", \"hub_not_enrolled\", \"step_up_required\", \"unavailable\", "
       "\"origin_mismatch\", \"client_key_revoked\", \"hub_other_account\", "
       "\"hub_private_vault\", \"protocol\")"},
      {replaced(GRANT, "300", "\"300\""), "expires_in: is a string, not a number"},
      {replaced(GRANT, "300", "0"), "expires_in: 0 is not a finite number greater than 0"},
      {replaced(GRANT, NONCE, NONCE.substr(1) + "+"),
       "code: character 43 (\"+\") is not in the URL-safe Base64 alphabet (A-Z, a-z, 0-9, \"-\", "
       "\"_\"): that is standard Base64; this member uses \"-\" and \"_\""},
      {GRANT, ""},
      {"null", "the message is null, not an object"},
  };
  expect_said(cases, "--check-reply", translate_reply);
}

// Every member of every table that is read has a rule record with a name and an explanation:
// a rule without its words would leave the checker saying only "fails its test".
TEST(Explanations, EveryTableRuleIsNamed) {
  for (const auto types : {browser_request_types(), hub_reply_types()}) {
    for (const MessageType& type : types) {
      for (const MemberRule& rule : type.members) {
        // Constant members are exempt from needing a rule record.
        if (rule.form == MemberForm::constant) continue;
        if (rule.form == MemberForm::number) {
          // A fatal check, because the next lines dereference the pointer.
          ASSERT_NE(rule.number_rule, nullptr) << type.name << " " << rule.name;
          EXPECT_FALSE(rule.number_rule->name.empty()) << type.name << " " << rule.name;
          EXPECT_NE(rule.number_rule->explain, nullptr) << type.name << " " << rule.name;
        } else {
          // Any form other than constant or number lands here, so a newly added form must carry a
          // string rule or get its own branch.
          ASSERT_NE(rule.string_rule, nullptr) << type.name << " " << rule.name;
          EXPECT_FALSE(rule.string_rule->name.empty()) << type.name << " " << rule.name;
          EXPECT_NE(rule.string_rule->explain, nullptr) << type.name << " " << rule.name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvora
