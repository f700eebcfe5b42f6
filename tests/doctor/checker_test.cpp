// The doctor's message checker, run as a developer runs it: the real binary, messages on its
// standard input. A refused message is answered with its member and rule; a passing one with
// the exact text the real relay sends on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

// Each test hands whole messages to the doctor binary through run_checker and compares the
// collected output, exit status and error text with expected strings. The shared constants pair a
// faulty message with the rule text it must be answered with, so one pair serves several tests.
// Status 0 stands for input that passes, 1 for input with a refused message and 2 for a usage
// error or an unreadable file. The fixture at the end sends the same request and reply through a
// running relay and requires its bytes to match what the checker printed.
struct CheckRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Ignoring SIGPIPE turns a write to a checker that has already exited into a failed call, which
// the EXPECT on send_raw can report, instead of a signal that kills the test process. The setting
// stays in force for the rest of the process.
CheckRun run_checker(const std::vector<std::string>& args, const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);
  Relay doctor(HALVORA_DOCTOR_BINARY, {"HOME=/nonexistent"}, {}, args);
  EXPECT_TRUE(doctor.spawned());
  EXPECT_TRUE(doctor.send_raw(input));
  // The input has to end before the output is collected: a checker still waiting for more input
  // would not finish.
  doctor.close_in();
  CheckRun run;
  run.out = doctor.stdout_text();
  run.status = doctor.exit_code();
  run.err = doctor.stderr_text();
  return run;
}

// Replaces the first occurrence only. `from` must occur in `text`: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

const std::string BAD_ORIGIN = hello_frame_text(3, "https://example.com/");
// 58 base64 symbols carry 58 * 6 = 348 bits, which is 43 whole bytes and 4 bits over, one byte
// under the minimum in KEY_RULE.
const std::string SHORT_KEY = replaced(hello_frame_text(), kKey, kKey.substr(0, 58) + "=");
const std::string WRONG_VERSION = prove_text(4);
// The version and type are ones the checker accepts, so the reason is the only thing left to
// refuse.
const std::string UNKNOWN_REASON = R"({"v":3,"t":"refuse","reason":"busy"})";

// The rule texts carry no position, because the same rule is answered as "line N: " for lines and
// "frame N: " for frames.
const std::string ORIGIN_RULE =
    "origin: \"https://example.com/\" is not a canonical origin: a path is not allowed; the "
    "canonical form is \"https://example.com\"";
const std::string KEY_RULE = "pk: decodes to 43 bytes, at least 44 needed";
const std::string VERSION_RULE = "v: 4 is not a version of \"prove\" (accepted: 2, 3)";
const std::string REASON_RULE =
    "reason: \"busy\" is not a refusal reason (accepted: \"denied\", \"rate_limited\", "
    "\"hub_signed_out\", \"hub_not_enrolled\", \"step_up_required\", \"unavailable\", "
    "\"origin_mismatch\", \"client_key_revoked\", \"hub_other_account\", \"hub_private_vault\", "
    "\"protocol\")";

TEST(Checker, TheDeveloperWalkNamesEachMemberAndRule) {
  // The three faulty lines come before the good one, so the test also shows that a refusal does
  // not stop the reading and that refused lines still count in the numbering.
  const CheckRun requests = run_checker(
      {"--check-request", "-"},
      BAD_ORIGIN + "\n" + SHORT_KEY + "\n" + WRONG_VERSION + "\n" + hello_frame_text() + "\n");
  // hello_hub_line() brings its own line feed, while offer_text() and prove_text() need one added.
  // A passing message is printed without a position.
  EXPECT_EQ(requests.out, "line 1: " + ORIGIN_RULE + "\nline 2: " + KEY_RULE + "\nline 3: " +
                              VERSION_RULE + "\n" + hello_hub_line());
  EXPECT_EQ(requests.status, 1);
  // Refusals are answers, not errors of the program, so they go to standard output and leave
  // standard error empty.
  EXPECT_EQ(requests.err, "");

  const CheckRun replies =
      run_checker({"--check-reply", "-"}, offer_text() + "\n" + UNKNOWN_REASON + "\n");
  EXPECT_EQ(replies.out, offer_text() + "\nline 2: " + REASON_RULE + "\n");
  EXPECT_EQ(replies.status, 1);
}

TEST(Checker, JsonGivesTheSameAsObjects) {
  const CheckRun run = run_checker({"--json", "--check-request", "-"},
                                   SHORT_KEY + "\n[]\n" + prove_text() + "\n");
  // "member" is null when the fault lies in the message as a whole, as with the array. A passing
  // message has "output" in place of "member" and "reason", with its quotes escaped because the
  // text is itself a JSON string there.
  EXPECT_EQ(run.out,
            "{\"line\":1,\"passes\":false,\"member\":\"pk\",\"reason\":\"decodes to 43 bytes, at "
            "least 44 needed\"}\n"
            "{\"line\":2,\"passes\":false,\"member\":null,\"reason\":\"the message is an array, "
            "not an object\"}\n"
            "{\"line\":3,\"passes\":true,\"output\":\"{\\\"v\\\":3,\\\"t\\\":\\\"prove\\\","
            "\\\"sig\\\":\\\"" + kSig + "\\\"}\"}\n");
  EXPECT_EQ(run.status, 1);
}

TEST(Checker, FramesAreReadAsTheRelayReadsThem) {
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  // The length is sent lowest byte first: 0x01 + 0x10 * 256 = 4097, one more than a frame may
  // hold.
  std::string over(4, '\0');
  over[0] = '\x01';
  over[1] = '\x10';  // 4097
  // After the oversized length nothing more is answered, although "{}" follows it. The cut frame
  // keeps 10 bytes: 4 of length and 6 of text, hence "after 6 of them".
  const Case cases[] = {
      {"two frames", frame(hello_frame_text()) + frame(WRONG_VERSION),
       hello_hub_line() + "frame 2: " + VERSION_RULE + "\n"},
      {"a length over the limit", frame(prove_text()) + over + "{}",
       prove_text() + "\nframe 2: declares a length of 4097 bytes, and a frame holds 1 to 4096\n"},
      {"a frame cut short", frame(prove_text()).substr(0, 10),
       "frame 1: declares " + std::to_string(prove_text().size()) +
           " bytes, and the input ends after 6 of them: the relay drops the frame and ends with "
           "status 0\n"},
  };
  for (const Case& c : cases) {
    const CheckRun run = run_checker({"--check-request", "-", "--frames"}, c.input);
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
  }
}

TEST(Checker, HubLinesAreCutAsTheRelayCutsThem) {
  const CheckRun empty_line = run_checker({"--check-reply", "-"}, offer_text() + "\n\n");
  EXPECT_EQ(empty_line.out, offer_text() +
                                "\nline 2: is an empty line, which is not JSON: each hub line "
                                "holds one message\n");
  // The same offer that passed above is refused here solely for its missing line feed.
  const CheckRun unterminated = run_checker({"--check-reply", "-"}, offer_text());
  EXPECT_EQ(unterminated.out,
            "line 1: has no line feed at its end: the relay forwards a hub message only once its "
            "line feed has arrived\n");
  EXPECT_EQ(unterminated.status, 1);
}

// A line the reader cannot read at all is named for what it most likely is, and the input given
// in the other form says which option it needs; a message over several lines is one fault.
TEST(Checker, UnreadableInputIsNamedForWhatItIs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
  };
  const std::string pretty = "{\n  \"v\": 3,\n  \"t\": \"prove\"\n}\n";
  const Case cases[] = {
      {"an empty line", {"--check-request", "-"}, "\n" + prove_text() + "\n",
       "line 1: is an empty line: each line stands for one frame, which holds 1 to 4096 bytes of "
       "one JSON message\n" + prove_text() + "\n"},
      {"a byte order mark", {"--check-request", "-"}, "\xEF\xBB\xBF" + prove_text() + "\n",
       "line 1: begins with a byte order mark (bytes ef bb bf), which is not JSON: save the file "
       "as UTF-8 without one\n"},
      {"a pretty-printed message", {"--check-request", "-"}, pretty + prove_text() + "\n",
       "line 1: is the first line of a message that ends on line 4 (pretty-printed?): the "
       "checker reads one message per line: write each on one line (jq -c does)\n" +
           prove_text() + "\n"},
      {"a pretty-printed reply", {"--check-reply", "-"}, pretty,
       "line 1: is the first line of a message that ends on line 4 (pretty-printed?): the "
       "checker reads one message per line: write each on one line (jq -c does)\n"},
      {"frames without --frames", {"--check-request", "-"},
       frame(prove_text()) + frame(prove_text()),
       "line 1: the input is native-messaging frames (a 4-byte length before each message), not "
       "lines: give --frames\n"},
      {"lines with --frames", {"--check-request", "-", "--frames"}, prove_text() + "\n",
       "frame 1: declares a length of " +
           std::to_string(static_cast<unsigned char>(prove_text()[0]) |
                          static_cast<unsigned char>(prove_text()[1]) << 8 |
                          static_cast<unsigned char>(prove_text()[2]) << 16 |
                          static_cast<unsigned>(static_cast<unsigned char>(prove_text()[3])) << 24) +
           " bytes, and a frame holds 1 to 4096 (the input begins as JSON text does: for one "
           "message per line, leave out --frames)\n"},
  };
  for (const Case& c : cases) {
    const CheckRun run = run_checker(c.args, c.input);
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

// A number whose exponent is beyond 31 bits is a number like any other, in both directions: zero
// and underflowing values pass, and an overflowing one is not JSON the relay takes.
TEST(Checker, LongExponentsAreReadByTheirValue) {
  // Both texts stop after "x": so that a number and the closing brace can be appended. The relay
  // does not read x, so a passing message is printed without it.
  const std::string request = R"({"v":3,"t":"prove","sig":")" + kSig + R"(","x":)";
  const std::string reply = R"({"v":3,"t":"refuse","reason":"denied","x":)";
  const std::string refused =
      "line 2: is not one JSON value (strict JSON, at most 127 levels of nesting)";
  // 2147483648 is one more than the largest 32-bit signed integer, so a reader gathering the
  // exponent's digits in an int would overflow exactly there. The array and object put the number
  // below the top level.
  const char* const passing[] = {"0e99999999999", "1e-99999999999", "[1e-2147483648]",
                                 "{\"y\":0.0e+9999999999}"};
  for (const char* number : passing) {
    // The good number and the overflowing one share a run, so the second line's refusal is seen
    // not to depend on the first.
    const CheckRun requests = run_checker(
        {"--check-request", "-"}, request + number + "}\n" + request + "1e99999999999}\n");
    EXPECT_EQ(requests.out, prove_text() + "\n" + refused + "\n") << number;
    EXPECT_EQ(requests.status, 1) << number;
    const CheckRun replies = run_checker(
        {"--check-reply", "-"}, reply + number + "}\n" + reply + "-1E+2147483648}\n");
    EXPECT_EQ(replies.out, R"({"v":3,"t":"refuse","reason":"denied"})"
                           "\n" +
                               refused + ", or over 4096 bytes once ill-formed UTF-8 is replaced\n")
        << number;
    EXPECT_EQ(replies.status, 1) << number;
  }
}

class CheckerAgainstRelay : public RelayFixture {
 protected:
  // One line that the hub receives, without its line feed.
  std::string hub_line() {
    // One byte is read at a time so that nothing behind the line feed is taken from the socket.
    // End of stream or a read error also ends the loop and returns what has arrived so far.
    std::string line;
    char c;
    while (wait_fd(hub().peer(), POLLIN) && ::read(hub().peer(), &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    return line;
  }
};

// What passes is printed exactly as the real relay writes it, in both directions.
TEST_F(CheckerAgainstRelay, PassingOutputIsWhatTheRelaySendsOn) {
  // Member order, the number forms 2.0 and 3e2, and the extra members all differ from the plain
  // form, so equal results mean that checker and relay rewrite a message alike, not that both
  // merely copy it.
  const std::string request = R"({"debug":true,"t":"hello","v":2.0,"client":"x","pk":")" + kKey +
                              R"(","origin":"http://127.0.0.1:8080","cnonce":")" + kNonce + "\"}";
  const std::string reply = R"({"expires_in":3e2,"t":"grant","v":3,"code":")" + kNonce +
                            R"(","sig":")" + kSig + R"(","x":[1]})";

  const CheckRun checked_request = run_checker({"--check-request", "-"}, request + "\n");
  const CheckRun checked_reply = run_checker({"--check-reply", "-"}, reply + "\n");
  EXPECT_EQ(checked_request.status, 0);
  EXPECT_EQ(checked_reply.status, 0);

  auto relay = start_connected();
  ASSERT_TRUE(relay->send_frame(request));
  // hub_line() drops the line feed that the checker's output still has, so it is put back for the
  // comparison.
  EXPECT_EQ(hub_line() + "\n", checked_request.out);
  ASSERT_TRUE(write_all(hub().peer(), reply + "\n"));
  std::string length(4, '\0');
  ASSERT_TRUE(wait_fd(relay->out(), POLLIN));
  ASSERT_EQ(::read(relay->out(), length.data(), 4), 4);
  // The frame's length is in the machine's own byte order, as native messaging defines it, so the
  // four bytes are copied into the integer unchanged.
  std::uint32_t n;
  std::memcpy(&n, length.data(), 4);
  std::string text(n, '\0');
  std::size_t got = 0;
  // One read may return only part of the frame, so reading goes on until n bytes are in. If the
  // relay stops early, the rest of `text` stays NUL and the comparison fails.
  while (got < n && wait_fd(relay->out(), POLLIN)) {
    const ssize_t r = ::read(relay->out(), text.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(text + "\n", checked_reply.out);
  // The relay runs until its input ends. Closing it only now, after the reply has been read, lets
  // it finish with status 0.
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

TEST(Checker, UsageErrorsSayWhatToDo) {
  const CheckRun missing_file = run_checker({"--check-request"}, "");
  EXPECT_EQ(missing_file.status, 2);
  EXPECT_EQ(missing_file.out, "");
  // Only the beginning is compared, which leaves the text after the first line free to change.
  EXPECT_TRUE(missing_file.err.starts_with(
      "halvora-relay-doctor: --check-request and --check-reply take a FILE, or - for standard "
      "input\n"))
      << missing_file.err;

  const CheckRun frames_alone = run_checker({"--frames"}, "");
  EXPECT_EQ(frames_alone.status, 2);
  EXPECT_TRUE(frames_alone.err.starts_with(
      "halvora-relay-doctor: --frames goes with --check-request or --check-reply\n"));

  const CheckRun unreadable = run_checker({"--check-reply", "/nonexistent/replies.txt"}, "");
  EXPECT_EQ(unreadable.status, 2);
  // The whole text is compared here, including the system's wording for a path that does not
  // exist.
  EXPECT_EQ(unreadable.err,
            "halvora-relay-doctor: cannot read \"/nonexistent/replies.txt\": No such file or "
            "directory\n");
}

}  // namespace
}  // namespace halvora::testing
