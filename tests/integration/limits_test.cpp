// The real binary as an unprivileged user, where the system's limits apply: too few processes
// for its stream threads, too little address space, a working directory it cannot enter, and
// a standard input that does not block. Under every failure, standard error stays empty and
// the status is 1.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "endpoint/descriptor.h"
#include "support/relay_fixture.h"
#include "support/sanitized.h"

namespace halvora::testing {
namespace {

// The user the relay runs as: one that owns nothing here.
constexpr uid_t kUser = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

const std::string kRefuse = R"({"t":"refuse","v":2,"reason":"denied"})";
const std::string kRefuseFrame = R"({"v":2,"t":"refuse","reason":"denied"})";

// Runs the relay as kUser through setpriv, in a home that kUser owns, with a hub there. The
// limits are set by prlimit after the privileges are dropped, so that they bind. The relay run
// is a copy in a directory of its own that every user may enter: kUser may not reach the build
// tree, which can lie below a directory only its owner may enter (root's home).
class RelayAsUser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    binary_dir_ = new TempHome;
    binary_ = binary_dir_->path() + "/halvora-relay";
    std::error_code error;
    std::filesystem::copy_file(HALVORA_RELAY_BINARY, binary_, error);
    if (error || ::chmod(binary_dir_->path().c_str(), 0755) != 0 ||
        ::chmod(binary_.c_str(), 0755) != 0) {
      binary_.clear();
    }
  }
  static void TearDownTestSuite() {
    delete binary_dir_;
    binary_dir_ = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another user";
    if (::access(kSetpriv, X_OK) != 0 || ::access(kPrlimit, X_OK) != 0) {
      GTEST_SKIP() << "needs setpriv and prlimit (util-linux) to drop privileges and set limits";
    }
    ASSERT_FALSE(binary_.empty()) << "the relay could not be copied to a directory of mode 0755";
    hub_ = std::make_unique<TestHub>(home_);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
    ASSERT_EQ(::chown(root().c_str(), kUser, kUser), 0);
  }

  std::string root() const { return home_.path(); }

  // `before` runs in a shell as root, before the privileges are dropped (a `cd`); `limits` are
  // prlimit's options.
  std::unique_ptr<Relay> start(const std::vector<std::string>& limits, const std::string& before = "",
                               RelayOptions options = {}) {
    std::string script = before + (before.empty() ? "" : " && ");
    script += std::string("exec ") + kSetpriv + " --reuid=" + std::to_string(kUser) +
              " --regid=" + std::to_string(kUser) + " --clear-groups " + kPrlimit;
    for (const std::string& limit : limits) script += " " + limit;
    script += " \"$0\" \"$@\"";
    options.launcher = {"/bin/sh", "-c", script};
    // A sanitized relay would otherwise start a thread at exit to look for leaks, and say so on
    // standard error when it cannot.
    auto relay = std::make_unique<Relay>(
        binary_,
        std::vector<std::string>{"HOME=" + root(), "ASAN_OPTIONS=detect_leaks=0"}, options);
    EXPECT_TRUE(relay->spawned());
    return relay;
  }

  // Whether the relay connected before it ended (bounded; a relay that ended first is seen at
  // once).
  bool connected(Relay& relay) {
    for (int waited = 0; waited < kWaitMs; ++waited) {
      if (hub_->connection_pending()) return hub_->accept();
      if (relay.wait(0)) return hub_->connection_pending() && hub_->accept();
      ::usleep(1000);
    }
    return false;
  }

  static inline TempHome* binary_dir_ = nullptr;
  static inline std::string binary_;  // the relay's copy, empty when it could not be made
  TempHome home_;
  std::unique_ptr<TestHub> hub_;
};

// No stream thread can start, or only the reader: the hub's refusal, sent at once, cannot be
// written, and the run fails with 1 and not a word.
TEST_F(RelayAsUser, AStreamThreadThatCannotStartEndsWithOneSilently) {
  if (emulated()) {
    GTEST_SKIP() << kEmulated << "QEMU starts threads of its own in the relay's process, which "
                    "count against the process limit before the relay's do";
  }
  for (const char* limit : {"--nproc=1:1", "--nproc=2:2"}) {
    auto relay = start({limit});
    ASSERT_TRUE(connected(*relay)) << limit;
    // Without a reader the relay may have ended already; the write then fails.
    write_all(hub_->peer(), kRefuse + "\n");
    EXPECT_EQ(relay->exit_code(), 1) << limit;
    EXPECT_EQ(relay->stderr_text(), "") << limit;
    hub_->close_peer();
  }
}

// An address space too small for one step or another of the run (the runtime, a stream
// thread's stack, a buffer): every limit from the smallest the system's loader can start the
// binary in up to room enough ends with 0 or 1 and nothing on standard error. Some limit fails
// in the middle of the run, and a large enough one lets it finish. With the default stack size
// the threads' stacks are what runs out first; with small stacks the limits come close enough
// to the relay's own allocations (its runtime's among them) for those to fail too.
TEST_F(RelayAsUser, TooLittleMemoryEndsWithOneSilently) {
#if HALVORA_TEST_SANITIZED
  GTEST_SKIP() << "a sanitized relay reserves far more address space than any limit here";
#endif
  if (emulated()) {
    GTEST_SKIP() << kEmulated << "QEMU reserves address space of its own for the emulated "
                    "program, and crashes under the smaller limits before the relay starts";
  }
  struct Sweep {
    std::string stack;  // prlimit's --stack option, or none
    int from_kib, to_kib, step_kib;
  };
  const Sweep sweeps[] = {{"", 2048, 96 << 10, 1024}, {"--stack=65536", 2048, 16 << 10, 32}};
  for (const Sweep& sweep : sweeps) {
    bool failed_running = false, finished = false;
    for (int kib = sweep.from_kib; kib <= sweep.to_kib && !finished; kib += sweep.step_kib) {
      std::vector<std::string> limits = {"--as=" + std::to_string(kib << 10)};
      if (!sweep.stack.empty()) limits.push_back(sweep.stack);
      const std::string where = std::to_string(kib) + " KiB " + sweep.stack;
      auto relay = start(limits);
      const bool reached = connected(*relay);
      std::optional<std::string> frame;
      if (reached) {
        write_all(hub_->peer(), kRefuse + "\n");  // fails when the relay has ended already
        frame = read_frame(relay->out());
        hub_->close_peer();
      }
      const std::optional<int> status = relay->wait();
      ASSERT_TRUE(status.has_value()) << where;
      const std::string err = relay->stderr_text();
      // Below what the system's dynamic loader needs, the relay never starts: the loader ends
      // the process with 127 and its own report, before any of the relay's code runs.
      if (!reached && WIFEXITED(*status) && WEXITSTATUS(*status) == 127) continue;
      ASSERT_TRUE(WIFEXITED(*status)) << where << ": " << *status;
      const int code = WEXITSTATUS(*status);
      EXPECT_TRUE(code == 0 || code == 1) << where << ": " << code;
      EXPECT_EQ(err, "") << where;
      if (code == 0) {
        EXPECT_EQ(frame, kRefuseFrame) << where;
        finished = true;
      }
      if (reached && code == 1) failed_running = true;
    }
    EXPECT_TRUE(failed_running) << "no limit made the run itself fail " << sweep.stack;
    EXPECT_TRUE(finished) << "no limit let the run finish " << sweep.stack;
  }
}

// The browser chooses the working directory: one the user may not enter, or not even read,
// changes nothing.
TEST_F(RelayAsUser, ConnectsFromAWorkingDirectoryItCannotEnter) {
  const std::string locked = root() + "/locked";  // root's, mode 0700
  const std::string closed = root() + "/closed";  // the user's own, mode 000
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
  ASSERT_EQ(::chown(closed.c_str(), kUser, kUser), 0);
  for (const std::string& dir : {locked, closed}) {
    auto relay = start({}, "cd '" + dir + "'");
    ASSERT_TRUE(connected(*relay)) << dir;
    ASSERT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub_->peer()), hello_hub_line()) << dir;
    ASSERT_TRUE(write_all(hub_->peer(), offer_text() + "\n"));
    EXPECT_EQ(read_frame(relay->out()), offer_text()) << dir;
    relay->close_in();
    EXPECT_EQ(relay->exit_code(), 0) << dir;
    EXPECT_EQ(relay->stderr_text(), "") << dir;
    hub_->close_peer();
  }
}

// Only the group and other bits of a checked directory count: one the user may search but not
// list passes wherever directories can be opened for search alone.
TEST_F(RelayAsUser, AChannelDirectoryTheUserMaySearchButNotListPasses) {
  if (!OPENS_FOR_SEARCH_ONLY) GTEST_SKIP() << "directories are opened for reading on this system";
  for (mode_t mode : {0100, 0300}) {
    ASSERT_EQ(::chmod(home_.channel_dir().c_str(), mode), 0);
    auto relay = start({});
    ASSERT_TRUE(connected(*relay)) << std::oct << mode;
    ASSERT_TRUE(relay->send_frame(hello_frame_text()));
    EXPECT_EQ(read_line(hub_->peer()), hello_hub_line()) << std::oct << mode;
    relay->close_in();
    EXPECT_EQ(relay->exit_code(), 0) << std::oct << mode;
    EXPECT_EQ(relay->stderr_text(), "") << std::oct << mode;
    hub_->close_peer();
  }
}

// Whether a thread of `pid` is blocked in poll: the reader waiting on a standard input that
// would block.
bool some_thread_polls(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    FILE* f = std::fopen((task.path() / "syscall").c_str(), "r");
    if (f == nullptr) continue;
    long number = -1;
    const int read = std::fscanf(f, "%ld", &number);
    std::fclose(f);
    if (read != 1) continue;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
#ifdef SYS_ppoll
    if (number == SYS_ppoll) return true;
#endif
  }
  return false;
}

using RelayStdin = RelayFixture;

// A standard input that does not block (the browser's pipe shared non-blocking) is waited on
// when it has nothing, and read on: the stream has not failed, so the run goes on.
TEST_F(RelayStdin, NonBlockingStandardInputIsWaitedOn) {
  int ends[2];
  cloexec_pipe(ends);
  ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  auto relay = start_connected({.stdin_fd = ends[0]});
  ::close(ends[0]);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(write_all(ends[1], frame(hello_frame_text())));
    EXPECT_EQ(read_line(hub().peer()), hello_hub_line()) << i;
    // The reader has read ahead since, into the empty pipe: it must be waiting, not ended.
    // (Under an emulator, /proc shows the emulator's own system calls, by the build machine's
    // numbers: the run going on is all that is checked there.)
    if (kProcessInspection && !emulated()) {
      bool polling = false;
      for (int waited = 0; waited < kWaitMs && !(polling = some_thread_polls(relay->pid()));
           ++waited) {
        ::usleep(1000);
      }
      EXPECT_TRUE(polling) << i;
    }
  }
  ::close(ends[1]);
  EXPECT_EQ(finish(*relay), 0);
  EXPECT_TRUE(reads_end(hub().peer()));
}

}  // namespace
}  // namespace halvora::testing
