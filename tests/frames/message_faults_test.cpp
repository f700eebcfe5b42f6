/*
 * Checks the explanations given for messages that break a rule, and that they agree with the
 * translation itself. Each case is JSON text that is parsed once and then handed to both an
 * explain function and a translate function: the first must give the expected words, the second
 * must succeed exactly when those words are empty. Requests and replies share this path through
 * expect_said. A last test walks the rule tables themselves, so it also covers rules that no case
 * breaks.
 */
#include "frames/message_faults.h"

#include <gtest/gtest.h>

#include <string>

#include "frames/replies.h"
#include "frames/requests.h"

namespace halvora {
namespace {

const std::string KEY = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
// 86 Base64 characters hold 64 whole bytes, and "==" pads the text to 88. GRANT passes with this
// made-up value, so the rules look at the form of a signature and not at what it signs.
const std::string SIG = std::string(86, 'S') + "==";
// 42 letters and one underscore give the 43 characters the rules ask for; the underscore belongs
// to the URL-safe alphabet but not to the standard one.
const std::string NONCE = std::string(42, 'n') + "_";

// Strings at namespace scope are initialized in the order they are defined here, so HELLO and
// GRANT must stay below the texts they are joined from.
const std::string HELLO = R"({"v":3,"t":"hello","pk":")" + KEY + R"(","cnonce":")" + NONCE +
                          R"(","origin":"https://example.com"})";
const std::string GRANT = R"({"v":3,"t":"grant","code":")" + NONCE +
                          R"(","expires_in":300,"sig":")" + SIG + R"("})";

// "member: reason", or "reason" alone for the whole message; "" when nothing fails.
std::string said(const std::optional<MessageFault>& fault) {
  if (!fault) return "";
  return fault->member.empty() ? fault->reason : fault->member + ": " + fault->reason;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the caller still goes on with whatever the value then holds.
JsonValue parsed(const std::string& text) {
  JsonValue value;
  EXPECT_TRUE(parse_value(text, value)) << text;
  return value;
}

// Changes the first occurrence only, in a copy, so the shared messages stay intact. If the text to
// replace is absent, find gives npos and replace throws std::out_of_range, so a stale case cannot
// pass unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// Each case's explanation is the expected one, and the relay's translation refuses exactly the
// cases that have one.
template <std::size_t N>
void expect_said(const std::pair<std::string, std::string> (&cases)[N],
                 std::optional<MessageFault> (*explain)(const JsonValue&),
                 bool (*translate)(const JsonValue&, std::string&)) {
  for (const auto& [text, expected] : cases) {
    const JsonValue value = parsed(text);
    EXPECT_EQ(said(explain(value)), expected) << text;
    std::string out;
    EXPECT_EQ(translate(value, out), expected.empty()) << text;
  }
}

TEST(MessageFaults, RequestsNameTheFirstFailingRule) {
  // Rules are tried in the order type, version, members: with version 4 and the signature "x" only
  // v is named. 2.0000000000000004 is the next double after 2, so a version must match exactly and
  // is not rounded.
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
      // The first failing member in test order is named, not a later one.
      {replaced(replaced(HELLO, KEY, "x"), NONCE, "y"),
       "pk: has 1 character before any \"=\", at least 40 needed"},
      {replaced(HELLO, NONCE, NONCE + "A"), "cnonce: has 44 characters, exactly 43 needed"},
      {HELLO, ""},
  };
  expect_said(cases, explain_request, translate_request);
}

TEST(MessageFaults, RepliesNameTheFirstFailingRule) {
  // In the code case, dropping the first of 43 characters and adding "+" keeps the length at 43,
  // so the length rule passes and character 43 is the one reported.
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
  // translate_reply is also called elsewhere with one argument; the parameter type of expect_said
  // picks the overload that returns bool and fills a string.
  expect_said(cases, explain_reply, translate_reply);
}

// Every member of every table has a rule with a name and an explanation: a test added to a
// table without its words would leave the checker saying only "fails its test".
TEST(MessageFaults, EveryTableRuleIsNamed) {
  for (const auto types : {browser_request_types(), hub_reply_types()}) {
    for (const MessageType& type : types) {
      for (const MemberRule& rule : type.members) {
        EXPECT_NE(rule_name(rule), "unnamed") << type.name << " " << rule.name;
      }
    }
  }
}

}  // namespace
}  // namespace halvora
