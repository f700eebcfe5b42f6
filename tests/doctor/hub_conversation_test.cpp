// The hub check's conversation on bytes: the requests it would write, and what it makes of the
// hub's reads, silences and ends, judged as the relay judges them. The program's I/O is tested
// through the real binary (tests/tools/hub_check_test.py).
#include "doctor/hub_conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "frames/requests.h"

namespace halvora {
namespace {

using std::chrono::microseconds;

const std::string KEY = "MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const std::string NONCE = "yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc";
const std::string OFFER = R"({"v":2,"t":"offer","hub_pk":")" + KEY + R"(","snonce":")" + NONCE + "\"}";
const std::string SEEDED = R"({"v":3,"t":"seeded","result":"joined"})";
const std::string BAD_REASON = R"({"v":3,"t":"refuse","reason":"busy"})";

// A reply the relay forwards, `size` bytes long: a "seeded" with an unread member to fill it.
std::string seeded_of_size(std::size_t size) {
  const std::string head = R"({"v":3,"t":"seeded","result":"joined","pad":")";
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// The checker's verdict on one hub line, to compare the conversation's words with.
CheckedMessage checked_reply(const std::string& line) {
  return check_messages(line + "\n", CheckDirection::reply, CheckInput::lines).front();
}

std::vector<PlannedRequest> example_plan() {
  return plan_requests(example_requests()).requests;
}

TEST(HubCheckRequests, TheBuiltInScriptHoldsEveryRequestTypeAndPassesTheRelaysRules) {
  const RequestPlan plan = plan_requests(example_requests());
  EXPECT_TRUE(plan.refused.empty());
  ASSERT_EQ(plan.requests.size(), browser_request_types().size());
  for (std::size_t i = 0; i < plan.requests.size(); ++i) {
    const PlannedRequest& request = plan.requests[i];
    EXPECT_EQ(request.type, browser_request_types()[i].name);
    EXPECT_EQ(request.source, i + 1);
    // The hub line is the relay's: `client` added, the members in the relay's order.
    EXPECT_EQ(request.line.rfind(R"({"v":3,"t":")" + request.type + "\"", 0), 0u) << request.line;
  }
  EXPECT_EQ(plan.requests[0].line,
            R"({"v":3,"t":"hello","client":"extension","pk":")" + KEY + R"(","cnonce":")" +
                NONCE + R"(","origin":"https://example.com"})");
}

TEST(HubCheckRequests, AScriptIsCheckedLineByLineWithTheRelaysRequestRules) {
  const std::string script =
      R"({"t":"prove","v":2,"sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==","client":"x"})"
      "\n"
      R"({"v":3,"t":"hello","pk":")" + KEY + R"(","cnonce":")" + NONCE +
      R"(","origin":"https://example.com/"})"
      "\n"
      R"({"v":3,"t":"offer"})"
      "\n";
  const RequestPlan plan = plan_requests(script);
  ASSERT_EQ(plan.requests.size(), 1u);
  EXPECT_EQ(plan.requests[0].source, 1u);
  EXPECT_EQ(plan.requests[0].type, "prove");
  // What the relay writes: `v` first, the extension's extra member dropped.
  EXPECT_EQ(plan.requests[0].line,
            R"({"v":2,"t":"prove","sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})");
  ASSERT_EQ(plan.refused.size(), 2u);
  EXPECT_EQ(plan.refused[0].number, 2u);
  EXPECT_EQ(plan.refused[0].member, "origin");
  EXPECT_EQ(plan.refused[1].number, 3u);
  EXPECT_EQ(plan.refused[1].member, "t");
}

// One case of the hub's bytes, all after the first request was written.
struct ReadCase {
  const char* name;
  std::vector<std::string> reads;
  // Per hub line: forwarded, the member that fails ("" for the whole line), the line that
  // spoiled it (0: none).
  struct Line {
    bool forwarded;
    std::string member;
    std::size_t spoiled_by;
  };
  std::vector<Line> lines;
  bool all_forwarded;
};

class HubCheckReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(HubCheckReads, EachLineIsJudgedAsTheRelayJudgesItsRead) {
  const ReadCase& c = GetParam();
  HubConversation conversation(example_plan());
  conversation.sent(microseconds(0));
  for (const std::string& read : c.reads) conversation.received(read, microseconds(10));
  conversation.finish(microseconds(20));
  const Conversation& result = conversation.result();
  ASSERT_EQ(result.lines.size(), c.lines.size());
  for (std::size_t i = 0; i < c.lines.size(); ++i) {
    const HubLine& line = result.lines[i];
    SCOPED_TRACE("hub line " + std::to_string(i + 1));
    EXPECT_EQ(line.number, i + 1);
    EXPECT_EQ(line.forwarded, c.lines[i].forwarded);
    if (!line.check.passes) {
      EXPECT_EQ(line.check.member, c.lines[i].member);
    }
    EXPECT_EQ(line.spoiled_by.value_or(0), c.lines[i].spoiled_by);
  }
  EXPECT_EQ(result.all_forwarded(), c.all_forwarded);
}

const std::string FF = "\xff";

INSTANTIATE_TEST_SUITE_P(
    Cases, HubCheckReads,
    ::testing::Values(
        ReadCase{"two_lines_one_read", {OFFER + "\n" + SEEDED + "\n"}, {{true, "", 0}, {true, "", 0}}, true},
        ReadCase{"a_line_split_over_two_reads",
                 {OFFER.substr(0, 40), OFFER.substr(40) + "\n"}, {{true, "", 0}}, true},
        ReadCase{"carriage_return_before_the_line_feed", {SEEDED + "\r\n"}, {{true, "", 0}}, true},
        // One read holding a line that is not JSON: nothing of that read is forwarded.
        ReadCase{"a_broken_line_spoils_its_read",
                 {OFFER + "\n{\"v\":3\n" + SEEDED + "\n"},
                 {{false, "", 2}, {false, "", 0}, {false, "", 2}}, false},
        // The same lines in separate reads: the first was forwarded before the broken one came.
        ReadCase{"a_broken_line_in_a_later_read",
                 {OFFER + "\n", "{\"v\":3\n"}, {{true, "", 0}, {false, "", 0}}, false},
        ReadCase{"an_empty_line", {"\n"}, {{false, "", 0}}, false},
        ReadCase{"two_objects_on_one_line", {SEEDED + SEEDED + "\n"}, {{false, "", 0}}, false},
        ReadCase{"a_reply_rule", {BAD_REASON + "\n" + SEEDED + "\n"}, {{false, "reason", 0}, {true, "", 0}}, false},
        ReadCase{"a_line_of_4096_bytes",
                 {seeded_of_size(4096).substr(0, 2048), seeded_of_size(4096).substr(2048) + "\n"},
                 {{true, "", 0}}, true},
        ReadCase{"a_line_of_4097_bytes",
                 {seeded_of_size(4097).substr(0, 2048), seeded_of_size(4097).substr(2048) + "\n"},
                 {{false, "", 0}}, false},
        // Over the limit without a line feed: one fault, the rest of that line dropped, and the
        // next line judged on its own.
        ReadCase{"over_4096_bytes_without_a_line_feed",
                 {std::string(2048, 'x'), std::string(2048, 'x'), "xx", "xxx\n" + SEEDED + "\n"},
                 {{false, "", 0}, {true, "", 0}}, false},
        // Ill-formed UTF-8 is repaired: in an unread member it passes, unless the repair makes
        // the line longer than the limit.
        ReadCase{"repaired_utf8_in_an_unread_member",
                 {R"({"v":3,"t":"seeded","result":"joined","x":")" + FF + FF + "\"}\n"},
                 {{true, "", 0}}, true},
        ReadCase{"repair_makes_the_line_too_long",
                 {R"({"v":3,"t":"seeded","result":"joined","x":")" + std::string(1500, '\xff') +
                  "\"}\n"},
                 {{false, "", 0}}, false},
        ReadCase{"bytes_left_without_a_line_feed", {SEEDED + "\n" + SEEDED}, {{true, "", 0}}, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(HubCheckConversation, EachLineIsInTheCheckersWordsWithItsRequestAndTime) {
  HubConversation conversation(example_plan());
  EXPECT_EQ(conversation.received(SEEDED + "\n", microseconds(5)), 1u);  // before any request
  ASSERT_NE(conversation.next(), nullptr);
  EXPECT_EQ(conversation.next()->type, "hello");
  conversation.sent(microseconds(100));
  EXPECT_EQ(conversation.received(BAD_REASON.substr(0, 10), microseconds(150)), 0u);
  EXPECT_EQ(conversation.received(BAD_REASON.substr(10) + "\n" + OFFER + "\n", microseconds(400)), 2u);
  conversation.wait_ended();
  conversation.sent(microseconds(1000));
  conversation.received("{\"v\":3,", microseconds(1100));
  conversation.wait_ended();  // silent: no line since the second request
  conversation.sent(microseconds(5000));
  conversation.received("\"t\":\"seeded\",\"result\":\"already\"}\n", microseconds(5300));
  conversation.wait_ended();
  conversation.finish(microseconds(6000));

  const Conversation& c = conversation.result();
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_FALSE(c.lines[0].request);
  EXPECT_FALSE(c.lines[0].took);
  EXPECT_TRUE(c.lines[0].forwarded);

  // The checker's own words and the relay's rebuilt text.
  EXPECT_EQ(c.lines[1].check.member, checked_reply(BAD_REASON).member);
  EXPECT_EQ(c.lines[1].check.reason, checked_reply(BAD_REASON).reason);
  EXPECT_EQ(c.lines[1].took, microseconds(300));
  EXPECT_EQ(c.lines[2].check.output, checked_reply(OFFER).output);
  EXPECT_EQ(c.requests[0].lines, (std::vector<std::size_t>{1, 2}));
  EXPECT_FALSE(c.requests[0].silent);

  EXPECT_TRUE(c.requests[1].silent);
  EXPECT_EQ(c.requests[1].unterminated, 7u);
  // The rest of a line begun in the silent request's wait completes in the next one, and may be
  // the late reply to it.
  EXPECT_EQ(c.lines[3].request, 2u);
  EXPECT_EQ(c.lines[3].took, microseconds(300));
  EXPECT_TRUE(c.lines[3].after_silence);
  EXPECT_EQ(c.lines[3].check.output, R"({"v":3,"t":"seeded","result":"already"})");
  EXPECT_FALSE(c.lines[2].after_silence);

  EXPECT_EQ(c.ending, Ending::finished);
  EXPECT_FALSE(c.all_forwarded());  // the "refuse" with a reason off the list

  const std::string text = render_conversation_text(c, {"/run/hub.sock", 1000, 42},
                                                    {std::chrono::milliseconds(3000),
                                                     std::chrono::milliseconds(250)});
  EXPECT_NE(text.find("hub line 1, before any request: " + SEEDED + "\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("hub line 2, after 0.3 ms: " + BAD_REASON + "\n    refused: reason: "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  no reply within 3 s: 7 bytes came without a line feed"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nverdict: hub line 2 would not be forwarded (reason: "), std::string::npos)
      << text;
}

TEST(HubCheckConversation, AClosedConnectionLeavesTheLaterRequestsUnsent) {
  for (const bool failed : {false, true}) {
    HubConversation conversation(example_plan());
    conversation.sent(microseconds(0));
    conversation.received(SEEDED + "\n{\"v\"", microseconds(10));
    conversation.closed(microseconds(20), failed);
    const Conversation& c = conversation.result();
    EXPECT_EQ(c.ending, failed ? Ending::read_failed : Ending::hub_closed);
    EXPECT_EQ(c.rest, "{\"v\"");
    EXPECT_TRUE(c.requests[0].sent);
    EXPECT_FALSE(c.requests[1].sent);
    EXPECT_TRUE(c.lines[0].forwarded);
    EXPECT_FALSE(c.all_forwarded());

    const auto json = boost::json::parse(render_conversation_json(c, {"/run/hub.sock", {}, {}},
                                                                  {std::chrono::milliseconds(500),
                                                                   std::chrono::milliseconds(0)}));
    const auto& o = json.as_object();
    EXPECT_EQ(o.at("ending").as_string(), failed ? "read_failed" : "hub_closed");
    EXPECT_FALSE(o.at("all_forwarded").as_bool());
    EXPECT_EQ(o.at("rest").as_string(), "{\"v\"");
    EXPECT_TRUE(o.at("hub").as_object().at("uid").is_null());
    const auto& requests = o.at("requests").as_array();
    ASSERT_EQ(requests.size(), example_plan().size());
    EXPECT_TRUE(requests[0].as_object().at("sent").as_bool());
    EXPECT_FALSE(requests[1].as_object().at("sent").as_bool());
    const auto& reply = requests[0].as_object().at("replies").as_array().at(0).as_object();
    EXPECT_EQ(reply.at("output").as_string(), SEEDED);
    EXPECT_EQ(reply.at("took_us").as_int64(), 10);
    EXPECT_EQ(o.at("faults").as_array().size(), 2u);  // the close and the unfinished line
  }
}

TEST(HubCheckConversation, AFloodOfLinesEndsTheConversation) {
  HubConversation conversation(example_plan());
  conversation.sent(microseconds(0));
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += SEEDED + "\n";
    return text;
  }();
  std::size_t reads = 0;
  while (conversation.result().ending == Ending::finished) {
    ASSERT_EQ(conversation.received(lines, microseconds(1)), 40u);
    ++reads;
  }
  EXPECT_EQ(reads, (MAX_HUB_LINES + 39) / 40);
  EXPECT_EQ(conversation.result().ending, Ending::line_limit);
  EXPECT_FALSE(conversation.result().all_forwarded());
}

TEST(HubCheckConversation, AWriteThatFailsEndsTheConversation) {
  HubConversation conversation(example_plan());
  conversation.write_failed(microseconds(3));
  EXPECT_EQ(conversation.result().ending, Ending::write_failed);
  EXPECT_FALSE(conversation.result().requests[0].sent);
  EXPECT_FALSE(conversation.result().all_forwarded());
  const std::string text = render_conversation_text(conversation.result(), {"/run/hub.sock", {}, {}},
                                                    {std::chrono::milliseconds(3000),
                                                     std::chrono::milliseconds(250)});
  EXPECT_NE(text.find("request 1 (hello), script line 1\n  not sent: writing it failed (the "
                      "hub's side is closed)\nrequest 2 (hello-seed), script line 2\n  not sent: "
                      "writing a request to the hub failed"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace halvora
