// The real binary under faults of its surroundings: standard descriptors missing, too few
// descriptors for its runtime, peers that go away in the middle of a line or a frame, and peers
// that flood while the other side reads nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <thread>

#include "support/relay_fixture.h"
#include "support/sanitized.h"

namespace halvora::testing {
namespace {

class RelayFault : public RelayFixture {
 protected:
  static void SetUpTestSuite() {
    RelayFixture::SetUpTestSuite();
    // The relay gets only its three standard descriptors, whatever the test runner left open
    // in this process: the descriptor-limit test counts on the numbers above 2 being free.
    for (int fd = 3; fd < 1024; ++fd) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
};

// A key of about 3.9 KB: the key members have no upper length, so messages near the frame limit
// are ordinary ones.
std::string long_key() {
  std::string key = kKey.substr(0, 59);
  while (key.size() < 3900) key += 'A';
  return key;
}
std::string long_hello_text() {
  return R"({"v":3,"t":"hello","pk":")" + long_key() + R"(","cnonce":")" + kNonce +
         R"(","origin":"https://example.com"})";
}
std::string long_hello_line() {
  return R"({"v":3,"t":"hello","client":"extension","pk":")" + long_key() + R"(","cnonce":")" +
         kNonce +
         R"(","origin":"https://example.com"})"
         "\n";
}
std::string long_offer_text() {
  return R"({"v":3,"t":"offer","hub_pk":")" + long_key() + R"(","snonce":")" + kNonce + R"("})";
}

// Writes `unit` until `total` bytes are written, each wait bounded; false if the peer stops.
bool write_total(int fd, const std::string& unit, std::size_t total, std::size_t already) {
  std::string block;
  while (block.size() < 65536) block += unit;
  for (std::size_t sent = already; sent < total;) {
    const std::size_t offset = sent % unit.size();
    const std::size_t size = std::min(block.size() - offset, total - sent);
    if (!write_all(fd, block.substr(offset, size))) return false;
    sent += size;
  }
  return true;
}

// Reads and discards until the stream ends or `count` bytes have come; the count read.
std::size_t drain(int fd, std::size_t count) {
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0;
  while (got < count && wait_fd(fd, POLLIN)) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), count - got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Descriptor 2 closed, alone or with 0 and 1: each is opened on /dev/null before anything else,
// so the hub socket never takes the place of standard error.
TEST_F(RelayFault, ClosedStandardErrorIsOpenedOnDevNull) {
  {
    auto relay = start_connected({.close_stderr = true});
    if (kProcessInspection) {
      for (int fd : {0, 1}) EXPECT_EQ(relay->descriptor_target(fd).rfind("pipe:", 0), 0u) << fd;
      EXPECT_EQ(relay->descriptor_target(2), "/dev/null");
    }
    ASSERT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
    ASSERT_TRUE(write_all(hub().peer(), offer_text() + "\n"));
    EXPECT_EQ(read_frame(relay->out()), offer_text());
    relay->close_in();
    EXPECT_EQ(relay->exit_code(), 0);
  }
  hub_.reset();
  {
    auto relay = start_connected({.close_stdout = true, .close_stderr = true});
    if (kProcessInspection) {
      for (int fd : {1, 2}) EXPECT_EQ(relay->descriptor_target(fd), "/dev/null") << fd;
    }
    ASSERT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
    relay->close_in();
    EXPECT_EQ(relay->exit_code(), 0);
  }
  hub_.reset();
  // All three closed: standard input reads as empty at once.
  auto relay = start_connected({.close_stdin = true, .close_stdout = true, .close_stderr = true});
  EXPECT_EQ(relay->exit_code(), 0);
  EXPECT_TRUE(reads_end(hub().peer()));
}

// Too few descriptors for the runtime's event queue, or then for the hub socket: status 1,
// nothing written anywhere, and the hub never sees a connection. (Three is below what the
// dynamic loader itself needs; four and five leave the event queue incomplete, six leaves no
// room for the socket.)
TEST_F(RelayFault, TooFewDescriptorsEndWithOneBeforeTheHubIsContacted) {
#if HALVORA_TEST_SANITIZED
  GTEST_SKIP() << "a sanitized relay needs free descriptors of its own: UBSan probes memory "
                  "through a pipe and reports a false invalid vptr without one";
#endif
  TestHub& listening = hub();
  for (int limit : {4, 5, 6}) {
    auto relay = start({.launcher = {"/bin/sh", "-c",
                                     "ulimit -n " + std::to_string(limit) + "; exec \"$0\" \"$@\""}});
    EXPECT_EQ(finish(*relay), 1) << limit;
    EXPECT_TRUE(reads_end(relay->out())) << limit;
    EXPECT_FALSE(listening.connection_pending()) << limit;
  }
  // The same launcher with room enough runs normally.
  auto relay = start({.launcher = {"/bin/sh", "-c", "ulimit -n 16; exec \"$0\" \"$@\""}});
  EXPECT_TRUE(listening.accept());
  relay->close_in();
  EXPECT_EQ(finish(*relay), 0);
}

// The hub goes away while the relay is in the middle of writing a line: the relay has filled
// the socket with long lines and stopped reading the browser; the hub reads part of a line and
// closes. The next send fails and the run ends with 0, with no signal.
TEST_F(RelayFault, HubClosingInTheMiddleOfAWriteEndsWithZero) {
  auto relay = start_connected();
  const int hub_fd = hub().peer();
  // A small receive buffer makes the relay's line stick sooner where the receiver's buffer
  // bounds a Unix stream; on Linux the sender's buffer does, and the flood fills it.
  const int small = 4096;
  ::setsockopt(hub_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string unit = frame(long_hello_text());
  const std::size_t sent = write_until_stalled(relay->in(), unit, 64 << 20);
  EXPECT_LT(sent, std::size_t{64} << 20);  // the relay stopped reading: its line is stuck
  EXPECT_EQ(drain(hub_fd, 1000), 1000u);   // part of the first line
  hub().close_peer();
  const std::optional<int> status = relay->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(relay->stderr_text(), "");
  EXPECT_TRUE(reads_end(relay->out()));
}

// The browser stops in the middle of a frame after whole ones: the whole frames reach the hub,
// the partial one does not.
TEST_F(RelayFault, BrowserClosingInTheMiddleOfAFrameForwardsOnlyWholeFrames) {
  const std::string whole = frame(hello_frame_text());
  const std::string longest = frame(R"({"v":3,"t":"prove","sig":")" + kSig + "\"," + R"("pad":")" +
                                    std::string(3971, 'x') + "\"}");
  ASSERT_EQ(longest.size(), 4 + 4096u);
  const std::string cuts[] = {whole + whole.substr(0, 3), whole + longest.substr(0, 4 + 4095),
                              whole + longest.substr(0, 4)};
  for (const std::string& bytes : cuts) {
    hub_.reset();
    auto relay = start_connected();
    ASSERT_TRUE(relay->send_raw(bytes));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line());
    relay->close_in();
    EXPECT_EQ(finish(*relay), 0) << bytes.size();
    EXPECT_TRUE(reads_end(hub().peer())) << bytes.size();
  }
}

// The browser closes standard output while the relay is writing a long stream of frames: the
// write fails with EPIPE and the run ends with 0, not with a signal.
TEST_F(RelayFault, StandardOutputClosedDuringALargeStreamEndsWithZero) {
  auto relay = start_connected();
  const int hub_fd = hub().peer();
  std::thread hub_writer([&] { write_total(hub_fd, offer_text() + "\n", 32 << 20, 0); });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(read_frame(relay->out()), offer_text()) << i;
  relay->close_out();
  const std::optional<int> status = relay->wait();
  hub_writer.join();  // ends once the relay has closed the socket
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(relay->stderr_text(), "");
}

// The relay started with SIGABRT ignored, as a parent may leave it: the relay sets it to its
// default before it confines itself (confined, it could no longer), so that an abort ends the
// process by SIGABRT. SIGPIPE and SIGXFSZ are ignored, whatever the parent left.
TEST_F(RelayFault, SigabrtLeftIgnoredByTheParentEndsTheRelayBySigabrt) {
  auto relay = start_connected(
      {.launcher = {"/bin/sh", "-c", "ulimit -c 0; trap '' ABRT; exec \"$0\" \"$@\""}});
  ASSERT_TRUE(relay->send_frame(hello_frame_text()));
  EXPECT_EQ(read_line(hub().peer()), hello_hub_line());  // connected, and confined
  // Under an emulator /proc shows the emulator's own dispositions, not the relay's.
  if (kProcessInspection && !emulated()) {
    std::ifstream status("/proc/" + std::to_string(relay->pid()) + "/status");
    std::string line;
    unsigned long long ignored = 0;
    while (std::getline(status, line)) {
      if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
    }
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    EXPECT_EQ(ignored & (bit(SIGABRT) | bit(SIGPIPE) | bit(SIGXFSZ)), bit(SIGPIPE) | bit(SIGXFSZ));
  }
  ASSERT_EQ(::kill(relay->pid(), SIGABRT), 0);
  const std::optional<int> status = relay->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
  EXPECT_EQ(WTERMSIG(*status), SIGABRT);
}

// Standard output is a regular file under a file size limit: the write past the limit fails
// (EFBIG) instead of ending the process by SIGXFSZ, and the run ends as on any output error,
// with status 0, the frame cut where the limit lies.
TEST_F(RelayFault, AFileSizeLimitOnStandardOutputEndsWithZero) {
  const std::string path = home_.path() + "/frames.out";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // One block of the shell's (512 bytes, or 1024 where a shell counts in kilobytes).
  auto relay = start_connected(
      {.stdout_fd = file, .launcher = {"/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\""}});
  ::close(file);
  ASSERT_TRUE(write_all(hub().peer(), long_offer_text() + "\n"));
  const std::optional<int> status = relay->wait();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(relay->stderr_text(), "");
  EXPECT_TRUE(reads_end(hub().peer()));
  std::ifstream written(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(written)),
                          std::istreambuf_iterator<char>());
  // What the limit let through: a whole number of the shell's blocks, less than the frame.
  const std::string whole = frame(long_offer_text());
  EXPECT_GT(bytes.size(), 0u);
  EXPECT_LT(bytes.size(), whole.size());
  EXPECT_EQ(bytes.size() % 512, 0u);
  EXPECT_EQ(bytes, whole.substr(0, bytes.size()));
}

// A peer floods 100 MB while the other side first reads nothing, then reads everything: the
// relay's peak resident memory hardly moves, whichever direction carries the flood.
struct FloodCase {
  const char* name;
  bool from_hub;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class RelayFlood : public RelayFault, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RelayFlood, HundredMegabytesStayBounded) {
  if (!kProcessInspection) GTEST_SKIP() << kNoProcessInspection;
  constexpr std::size_t kTotal = 100 << 20;
  // What is measured is what the relay holds. A sanitized relay's resident memory holds more,
  // by how much depending on the sanitizer runtime's release: freed memory kept in quarantine
  // (the global one and each thread's) and, where the runtime looks for uses after return by
  // default (GCC 14's AddressSanitizer does, GCC 12's does not), each thread's fake stack that
  // the frames live on, which a long run touches more and more of (some 10 MB here). Both are
  // turned off for this run. Other builds ignore the variable.
  extra_env_ = {
      "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
      "detect_stack_use_after_return=0"};
  auto relay = start_connected();
  const bool from_hub = GetParam().from_hub;
  const int writer_fd = from_hub ? hub().peer() : relay->in();
  const int reader_fd = from_hub ? relay->out() : hub().peer();
  // Messages near the frame limit, so that 100 MB is a few tens of thousands of them.
  const std::string unit = from_hub ? long_offer_text() + "\n" : frame(long_hello_text());
  const std::size_t out_unit = from_hub ? 4 + long_offer_text().size() : long_hello_line().size();
  // One message each way first, so that the baseline holds the buffers of a running relay.
  ASSERT_TRUE(write_all(writer_fd, unit));
  ASSERT_EQ(drain(reader_fd, out_unit), out_unit);
  const long before = relay->peak_rss_kb();

  const std::size_t stalled_at = write_until_stalled(writer_fd, unit, kTotal);
  EXPECT_LT(stalled_at, kTotal);
  const long stalled = relay->peak_rss_kb();

  const std::size_t units = kTotal / unit.size();
  std::atomic<std::size_t> received{0};
  std::thread reader([&] { received = drain(reader_fd, units * out_unit); });
  EXPECT_TRUE(write_total(writer_fd, unit, units * unit.size(), stalled_at));
  reader.join();
  EXPECT_EQ(received, units * out_unit);
  const long after = relay->peak_rss_kb();
  std::printf(
      "[ flood    ] %s: %zu bytes written before the relay stalled; VmHWM %ld kB, "
      "+%ld kB stalled, +%ld kB after %zu MB\n",
      GetParam().name, stalled_at, before, stalled - before, after - before, kTotal >> 20);
  EXPECT_LT(stalled - before, 8 * 1024);
  EXPECT_LT(after - before, 8 * 1024);

  if (from_hub) {
    relay->close_in();
  } else {
    hub().close_peer();
  }
  EXPECT_EQ(finish(*relay), 0);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, RelayFlood,
                         ::testing::Values(FloodCase{"hub floods", true},
                                           FloodCase{"browser floods", false}),
                         [](const auto& info) {
                           return std::string(info.param.from_hub ? "Hub" : "Browser");
                         });

}  // namespace
}  // namespace halvora::testing
