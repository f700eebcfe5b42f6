// The checks and the connection must look at the same thing. Someone who may rename entries in
// an ancestor of the checked directories (ancestors are followed, not checked) exchanges the
// user's checked channel directory with a decoy of their own, in a loop, while the real relay
// is started again and again. The decoy fails the checks (it is open to others) but has a hub
// listening in it: a relay that checks one directory and then connects by path can be led to
// the decoy's hub between the two. A relay that connects to what it checked reaches the user's
// hub or nobody.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/relay_harness.h"

namespace halvora::testing {
namespace {

// Exchanges two directory entries in one step; false where the system or file system cannot.
bool exchange_entries(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#elif defined(__APPLE__) && defined(RENAME_SWAP)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0;
#else
  (void)a;
  (void)b;
  errno = ENOSYS;
  return false;
#endif
}

// Exchanges `a` and `b` in a loop on a thread of its own, from its first exchange until it is
// stopped; it leaves both where they were.
class Swapper {
 public:
  Swapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    if (!exchange_entries(a_, b_)) return;
    swaps_ = 1;
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (exchange_entries(a_, b_)) swaps_.fetch_add(1, std::memory_order_relaxed);
      }
      if (swaps_.load() % 2 != 0 && exchange_entries(a_, b_)) swaps_.fetch_add(1);
    });
  }
  ~Swapper() { stop(); }
  bool running() const { return thread_.joinable(); }
  // Stops the loop; returns the number of exchanges made.
  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Accepts and closes every connection waiting at `hub`; returns how many there were.
int drain(TestHub& hub) {
  int accepted = 0;
  while (hub.connection_pending() && hub.accept(0)) {
    hub.close_peer();
    ++accepted;
  }
  return accepted;
}

struct Tally {
  int user_hub = 0;  // status 0, and the user's hub saw the connection
  int refused = 0;   // status 1, and neither hub saw anything
  int foreign = 0;   // connections the decoy's hub saw
  int other = 0;     // any other pairing of status and contacts, without the decoy
};

// Starts the relay `starts` times with its standard input already ended, and counts where each
// start went.
Tally run_starts(int starts, const std::string& home, TestHub& user_hub, TestHub& decoy_hub) {
  Tally tally;
  for (int i = 0; i < starts; ++i) {
    Relay relay(HALVORA_RELAY_BINARY, {"HOME=" + home});
    if (!relay.spawned()) {
      ++tally.other;
      continue;
    }
    relay.close_in();
    const int code = relay.exit_code();
    if (!relay.stderr_text().empty()) ++tally.other;
    const int to_user = drain(user_hub);
    const int to_decoy = drain(decoy_hub);
    tally.foreign += to_decoy;
    if (to_decoy > 0) continue;
    if (code == 0 && to_user == 1) {
      ++tally.user_hub;
    } else if (code == 1 && to_user == 0) {
      ++tally.refused;
    } else {
      ++tally.other;
    }
  }
  return tally;
}

constexpr int QUIET_STARTS = 20;
constexpr int RACED_STARTS = 250;

// A layout under a temporary directory: the home the relay is given, the two entries the
// attacker exchanges, and where the user's and the decoy's sockets are before any exchange.
struct Layout {
  std::string home, swap_a, swap_b, user_socket, decoy_socket;
};

bool make_dir(const std::string& path, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return !error && ::chmod(path.c_str(), mode) == 0;
}

// The channel directory and a decoy side by side in a "Halvora" directory that others may
// write to.
std::optional<Layout> shared_halvora(const std::string& root) {
  const std::string halvora = root + "/home/Library/Application Support/Halvora";
  if (!make_dir(halvora + "/channel", 0700) || !make_dir(halvora + "/decoy", 0755) ||
      ::chmod(halvora.c_str(), 0777) != 0) {
    return std::nullopt;
  }
  return Layout{root + "/home", halvora + "/channel", halvora + "/decoy",
                halvora + "/channel/hub.sock", halvora + "/decoy/hub.sock"};
}

// A home in a tree of the attacker's whose "Application Support" is a link to the user's real
// one, exchanged with a directory of the attacker's that has a channel of its own.
std::optional<Layout> linked_support(const std::string& root) {
  const std::string support = root + "/user/support";
  const std::string library = root + "/attacker/home/Library";
  if (!make_dir(support + "/Halvora/channel", 0700) ||
      !make_dir(library + "/decoy/Halvora/channel", 0755) ||
      ::symlink(support.c_str(), (library + "/Application Support").c_str()) != 0) {
    return std::nullopt;
  }
  return Layout{root + "/attacker/home", library + "/Application Support", library + "/decoy",
                support + "/Halvora/channel/hub.sock", library + "/decoy/Halvora/channel/hub.sock"};
}

TEST(SwapRace, NoStartReachesAHubBehindAnExchangedDirectory) {
  const std::pair<const char*, std::optional<Layout> (*)(const std::string&)> layouts[] = {
      {"channel exchanged inside a shared Halvora directory", shared_halvora},
      {"linked Application Support exchanged with the attacker's", linked_support},
  };
  for (const auto& [name, build] : layouts) {
    SCOPED_TRACE(name);
    TempHome root;
    const std::optional<Layout> layout = build(root.path());
    ASSERT_TRUE(layout);
    TestHub user_hub(layout->user_socket);
    TestHub decoy_hub(layout->decoy_socket);

    // Nobody exchanges anything: every start reaches the user's hub.
    const Tally quiet = run_starts(QUIET_STARTS, layout->home, user_hub, decoy_hub);
    EXPECT_EQ(quiet.user_hub, QUIET_STARTS);
    EXPECT_EQ(quiet.foreign, 0);

    Swapper swapper(layout->swap_a, layout->swap_b);
    if (!swapper.running()) GTEST_SKIP() << "entries cannot be exchanged here: errno " << errno;
    const Tally raced = run_starts(RACED_STARTS, layout->home, user_hub, decoy_hub);
    const long swaps = swapper.stop();
    ::testing::Test::RecordProperty(
        std::string(name) + ": user's hub, refused, decoy, exchanges",
        std::to_string(raced.user_hub) + ", " + std::to_string(raced.refused) + ", " +
            std::to_string(raced.foreign) + ", " + std::to_string(swaps));
    EXPECT_EQ(raced.foreign, 0) << "of " << RACED_STARTS << " starts; " << raced.user_hub
                                << " reached the user's hub, " << raced.refused << " refused; "
                                << swaps << " exchanges";
    EXPECT_EQ(raced.other, 0);

    // Both entries are back where they were: the user's hub is reached again.
    EXPECT_EQ(run_starts(1, layout->home, user_hub, decoy_hub).user_hub, 1);
  }
}

}  // namespace
}  // namespace halvora::testing
