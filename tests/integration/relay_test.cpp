// The real binary against a test hub on a real socket, started as a browser starts it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/relay_fixture.h"

namespace halvora::testing {
namespace {

using RelayRun = RelayFixture;

// With no usable hub the relay ends with 1 before it reads or writes a byte of the browser
// channel: standard input is a file whose offset would show any read.
TEST_F(RelayRun, WithoutAHubEndsBeforeTouchingTheBrowserChannel) {
  // Each value leaves one thing more in place than the one before: no channel directory, a
  // directory with no socket, a hub that does not listen, and last a hub whose directory has been
  // opened to the group.
  enum class Setup { nothing, channel_only, socket_not_listening, channel_too_open };
  for (Setup setup : {Setup::nothing, Setup::channel_only, Setup::socket_not_listening,
                      Setup::channel_too_open}) {
    // A fresh home for each setup, so nothing left by one can satisfy the next. It is declared
    // before the hub, so the hub is destroyed first, while its directory still exists.
    TempHome home;
    std::unique_ptr<TestHub> hub;
    if (setup != Setup::nothing) std::filesystem::create_directories(home.channel_dir());
    if (setup == Setup::socket_not_listening) {
      hub = std::make_unique<TestHub>(home, /*listen_now=*/false);
    }
    if (setup == Setup::channel_too_open) {
      hub = std::make_unique<TestHub>(home);
      ::chmod(home.channel_dir().c_str(), 0750);
    }
    const std::string input_path = home.path() + "/stdin";
    {
      const int fd = ::open(input_path.c_str(), O_CREAT | O_WRONLY, 0600);
      // A whole, valid frame: a relay that did read its input would find bytes there and move the
      // offset.
      const std::string bytes = frame(hello_frame_text());
      ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    // Opened anew, so the offset starts at 0. A descriptor handed to a child shares its open file
    // description, so a read made by the relay would move the offset seen here too.
    const int input = ::open(input_path.c_str(), O_RDONLY);
    Relay relay(HALVORA_RELAY_BINARY, {"HOME=" + home.path()}, {.stdin_fd = input});
    EXPECT_EQ(relay.exit_code(), 1) << static_cast<int>(setup);
    EXPECT_EQ(::lseek(input, 0, SEEK_CUR), 0) << static_cast<int>(setup);
    EXPECT_TRUE(reads_end(relay.out()));
    EXPECT_EQ(relay.stderr_text(), "");
    ::close(input);
  }
}

TEST_F(RelayRun, BrowserEndingItsInputEndsWithZeroAndForwardsNothingPartial) {
  // The input stops at three places: before any byte, after 2 of the 4 length bytes, and after 40
  // bytes, which is the prefix and 36 bytes of the message. The length 2 is given explicitly
  // because a plain literal would stop at its NUL.
  const std::string cuts[] = {"", std::string("\x2a\x00", 2), frame(hello_frame_text()).substr(0, 40)};
  for (const std::string& cut : cuts) {
    // The previous relay is already gone, as it lives inside the loop body; dropping the hub as
    // well gives each case a new connection.
    hub_.reset();
    auto relay = start_connected();
    ASSERT_TRUE(relay->send_raw(cut));
    relay->close_in();
    EXPECT_EQ(finish(*relay), 0) << cut.size();
    EXPECT_TRUE(reads_end(hub().peer())) << cut.size();
  }
}

TEST_F(RelayRun, RuleBreakingFramesEndWithOneAndReachNobody) {
  // The length prefix is little-endian: 01 10 00 00 is 1 + 16 * 256 = 4097. The body really has
  // that many bytes, so the frame is refused for its size and not for being cut short.
  const std::string bad[] = {
      std::string(4, '\0'),                                    // declared length 0
      std::string("\x01\x10\x00\x00", 4) + std::string(4097, ' '),  // declared 4097
      frame("{\"v\":3,"),                                      // not JSON
      frame("[]"),                                             // not an object
      frame(R"({"v":3,"t":"Hello"})"),                         // no such type
      frame(hello_frame_text(3, "https://example.com/")),      // origin not canonical
      frame(offer_text()),                                     // a hub type
  };
  for (const std::string& bytes : bad) {
    hub_.reset();
    auto relay = start_connected();
    ASSERT_TRUE(relay->send_raw(bytes));
    // The input is left open here, so it is the frame that ends the relay. The message skips the 4
    // prefix bytes; an entry shorter than that would make substr throw.
    EXPECT_EQ(finish(*relay), 1) << bytes.substr(4, 40);
    EXPECT_TRUE(reads_end(hub().peer()));
    EXPECT_TRUE(reads_end(relay->out()));
  }
}

TEST_F(RelayRun, RequestsReachTheHubInOrderUntilOneBreaksARule) {
  auto relay = start_connected();
  ASSERT_TRUE(relay->send_frame(hello_frame_text(2)));
  // Members out of order, one unknown member and 3.0 for 3: the hub must still get exactly
  // prove_text(), so the relay rebuilds the message instead of copying it.
  ASSERT_TRUE(relay->send_frame(R"({"t":"prove","debug":true,"sig":")" + kSig + R"(","v":3.0})"));
  ASSERT_TRUE(relay->send_frame(R"({"v":3,"t":"prove","sig":"short"})"));
  EXPECT_EQ(read_line(hub().peer()), hello_hub_line(2));
  EXPECT_EQ(read_line(hub().peer()), prove_text() + "\n");
  // The third frame leaves no trace at the hub, while the two before it were delivered in full.
  EXPECT_TRUE(reads_end(hub().peer()));
  EXPECT_EQ(finish(*relay), 1);
}

// The hub may speak first; its reply is rebuilt in the fixed member order.
TEST_F(RelayRun, HubRepliesReachTheBrowserRebuilt) {
  auto relay = start_connected();
  // The carriage return before the newline is JSON whitespace, so it does not spoil the line.
  ASSERT_TRUE(write_all(hub().peer(), R"({"snonce":")" + kNonce + R"(","extra":[1,{}],"hub_pk":")" +
                                          kKey + R"(","t":"offer","v":3.0})" "\r\n"));
  EXPECT_EQ(read_frame(relay->out()), offer_text());
  ASSERT_TRUE(relay->send_frame(hello_frame_text()));
  EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
  hub().close_peer();
  EXPECT_EQ(finish(*relay), 0);
  EXPECT_TRUE(reads_end(relay->out()));
}

TEST_F(RelayRun, HubDataThatBreaksARuleEndsWithOne) {
  struct Case {
    const char* name;
    std::string data;
    // How many offers still come out first. The first four cases all begin with a valid offer, yet
    // a following line that is empty or not JSON holds it back too (0), while one that parses but
    // breaks a later rule lets it through (1).
    int frames_before_end;
  } cases[] = {
      {"second line not JSON", offer_text() + "\n{oops}\n", 0},
      {"empty line", offer_text() + "\n\n", 0},
      {"second line an array", offer_text() + "\n[1,2]\n", 1},
      {"unknown reason", offer_text() + "\n" R"({"v":3,"t":"refuse","reason":"Denied"})" "\n", 1},
      {"line too long", std::string(4097, ' ') + "\n", 0},
      {"rest too long", std::string(4097, ' '), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.reset();
    auto relay = start_connected();
    // The hub stays open afterwards, so in the last case, which has no newline, the relay must
    // give up on length alone.
    ASSERT_TRUE(write_all(hub().peer(), c.data));
    for (int i = 0; i < c.frames_before_end; ++i) EXPECT_EQ(read_frame(relay->out()), offer_text());
    EXPECT_EQ(finish(*relay), 1) << c.name;
    EXPECT_TRUE(reads_end(relay->out())) << c.name;
  }
}

TEST_F(RelayRun, HubClosingEndsWithZero) {
  auto relay = start_connected();
  ASSERT_TRUE(write_all(hub().peer(), offer_text().substr(0, 30)));  // a partial line is dropped
  hub().close_peer();
  EXPECT_EQ(finish(*relay), 0);
  EXPECT_TRUE(reads_end(relay->out()));
}

// The browser closing its end of standard output makes the write fail, not a signal.
TEST_F(RelayRun, StandardOutputClosedByItsReaderEndsWithZero) {
  auto relay = start_connected();
  // Closed before the hub writes, so the relay's first write already finds no reader.
  relay->close_out();
  ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));
  // The raw wait status is needed to tell an exit from death by SIGPIPE; WEXITSTATUS means
  // something only after WIFEXITED holds.
  const std::optional<int> status = relay->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(relay->stderr_text(), "");
}

TEST_F(RelayRun, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  {
    auto relay = start_connected({.close_stdin = true});
    EXPECT_EQ(finish(*relay), 0);  // standard input reads as empty
  }
  hub_.reset();
  // New descriptors take the lowest free number. With 1 left closed, the hub socket could become
  // standard output and the offer would go back to the hub; the hello read below would then not be
  // the first line.
  auto relay = start_connected({.close_stdout = true});
  ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));  // goes nowhere
  ASSERT_TRUE(relay->send_frame(hello_frame_text()));
  EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

// Thousands of messages each way at once: every one arrives, in order.
TEST_F(RelayRun, BothDirectionsStreamInterleavedKeepingOrder) {
  constexpr int kCount = 3000;
  auto relay = start_connected();
  const int hub_fd = hub().peer();
  std::thread browser_writer([&] {
    std::string burst;
    for (int i = 0; i < kCount; ++i) {
      burst += frame(R"({"v":3,"t":"hello","pk":")" + kKey + R"(","cnonce":")" + kNonce +
                     R"(","origin":"https://h)" + std::to_string(i) + R"(.example"})");
      // Messages go out in bursts of a little over 8 KiB, so one read may hold many or end inside
      // one. The test on the last index flushes the remainder.
      if (burst.size() > 8192 || i == kCount - 1) {
        write_all(relay->in(), burst);
        burst.clear();
      }
    }
  });
  std::thread hub_writer([&] {
    std::string burst;
    for (int i = 0; i < kCount; ++i) {
      // Neighbours differ, even numbers giving "protocol" and odd ones "denied", so a single lost,
      // repeated or swapped reply shows as a mismatch.
      burst += R"({"v":3,"t":"refuse","reason":")" +
               std::string(i % 2 ? "denied" : "protocol") + "\"}\n";
      if (burst.size() > 8192 || i == kCount - 1) {
        write_all(hub_fd, burst);
        burst.clear();
      }
    }
  });
  // A plain int is enough: one thread changes it, and it is read after that thread is joined.
  int frames_ok = 0;
  std::thread browser_reader([&] {
    for (int i = 0; i < kCount; ++i) {
      const std::string expected = R"({"v":3,"t":"refuse","reason":")" +
                                   std::string(i % 2 ? "denied" : "protocol") + "\"}";
      if (read_frame(relay->out()) != expected) return;
      ++frames_ok;
    }
  });
  int lines_ok = 0;
  // Read here while the other three threads run: if either side were left undrained, its pipe or
  // socket would fill and the writers would block.
  for (int i = 0; i < kCount; ++i) {
    if (read_line(hub_fd) != hello_hub_line(3, "https://h" + std::to_string(i) + ".example")) break;
    ++lines_ok;
  }
  browser_writer.join();
  hub_writer.join();
  browser_reader.join();
  EXPECT_EQ(lines_ok, kCount);
  EXPECT_EQ(frames_ok, kCount);
  // Ending the input ends the relay, so this must wait until both readers have finished.
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

// A peer that floods while the other reads nothing holds back only its own direction: the relay
// stops reading it instead of buffering.
TEST_F(RelayRun, AFloodIntoAStalledPeerStaysBounded) {
  if (!kProcessInspection) GTEST_SKIP() << kNoProcessInspection;
  // A relay that buffered would swallow all 64 MiB, reaching this limit and growing far beyond the
  // 8 MiB allowed below.
  constexpr std::size_t kLimit = 64 << 20;
  constexpr long kGrowthKb = 8 * 1024;
  {
    auto relay = start_connected();
    // One message goes through first, so that memory taken on first use is part of the baseline.
    ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));
    ASSERT_EQ(read_frame(relay->out()), offer_text());
    // A peak does not fall, so the later difference is the growth during the flood.
    const long before = relay->peak_rss_kb();
    const std::size_t sent = write_until_stalled(hub().peer(), offer_text() + "\n", kLimit);
    EXPECT_LT(sent, kLimit);
    EXPECT_LT(relay->peak_rss_kb() - before, kGrowthKb);
    // The relay must end although its other direction is stuck on a full standard output.
    relay->close_in();
    EXPECT_EQ(finish(*relay), 0);
  }
  hub_.reset();
  auto relay = start_connected();
  ASSERT_TRUE(relay->send_frame(prove_text()));
  ASSERT_EQ(read_line(hub().peer()), prove_text() + "\n");
  const long before = relay->peak_rss_kb();
  // The mirror case: the browser floods while the hub reads nothing, and the hub's closing ends
  // the run.
  const std::size_t sent = write_until_stalled(relay->in(), frame(prove_text()), kLimit);
  EXPECT_LT(sent, kLimit);
  EXPECT_LT(relay->peak_rss_kb() - before, kGrowthKb);
  hub().close_peer();
  EXPECT_EQ(finish(*relay), 0);
}

}  // namespace
}  // namespace halvora::testing
