// The hub's location under attack, through the real binary: a link, a foreign owner, an open
// mode or an unusable length anywhere the relay checks makes it end with 1 before it contacts
// anything, even when a hub is listening at the place the link leads to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "endpoint/location.h"
#include "support/relay_harness.h"

namespace halvora::testing {
namespace {

constexpr uid_t OTHER_UID = 54321;

enum class Outcome {
  Connected,  // status 0 once standard input ended, and the hub saw the connection
  Refused,    // status 1, and the hub saw nothing
  Other,
};

std::ostream& operator<<(std::ostream& out, Outcome outcome) {
  switch (outcome) {
    case Outcome::Connected:
      return out << "connected";
    case Outcome::Refused:
      return out << "refused";
    case Outcome::Other:
      return out << "other";
  }
  return out;
}

// Runs the relay once with its standard input already ended: a relay that connects ends with 0
// as soon as it reads, one that refuses ends with 1 without connecting.
Outcome run_relay(TestHub& hub, const std::vector<std::string>& env) {
  Relay relay(HALVORA_RELAY_BINARY, env);
  EXPECT_TRUE(relay.spawned());
  relay.close_in();
  const int code = relay.exit_code();
  EXPECT_EQ(relay.stderr_text(), "");
  EXPECT_TRUE(reads_end(relay.out()));
  const bool contacted = hub.connection_pending();
  if (contacted && hub.accept(0)) hub.close_peer();
  if (code == 0 && contacted) return Outcome::Connected;
  if (code == 1 && !contacted) return Outcome::Refused;
  ADD_FAILURE() << "status " << code << (contacted ? ", hub contacted" : ", hub not contacted");
  return Outcome::Other;
}

// ----- Long form: the channel directory under the home.

class LongFormAttack : public ::testing::Test {
 protected:
  void SetUp() override { hub_ = std::make_unique<TestHub>(home_); }
  Outcome run() { return run_relay(*hub_, {"HOME=" + home_.path()}); }

  TempHome home_;
  std::unique_ptr<TestHub> hub_;
};

TEST_F(LongFormAttack, SymbolicLinksInPlaceOfTheChannelOrTheSocketAreRefused) {
  ASSERT_EQ(run(), Outcome::Connected);
  const std::string channel = home_.channel_dir();
  const std::string real = home_.path() + "/real-channel";

  // The whole channel directory moved aside and linked back: the hub still listens behind it.
  ASSERT_EQ(::rename(channel.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), channel.c_str()), 0);
  EXPECT_EQ(run(), Outcome::Refused);
  ASSERT_EQ(::unlink(channel.c_str()), 0);
  ASSERT_EQ(::rename(real.c_str(), channel.c_str()), 0);
  EXPECT_EQ(run(), Outcome::Connected);

  // The socket file moved aside and linked back.
  const std::string socket = home_.socket_path();
  const std::string moved = channel + "/real.sock";
  ASSERT_EQ(::rename(socket.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), socket.c_str()), 0);
  EXPECT_EQ(run(), Outcome::Refused);
}

TEST_F(LongFormAttack, AnyGroupOrOtherBitOnTheChannelIsRefused) {
  const std::string channel = home_.channel_dir();
  for (mode_t bit : {0040, 0020, 0010, 0004, 0002, 0001}) {
    ASSERT_EQ(::chmod(channel.c_str(), 0700 | bit), 0);
    EXPECT_EQ(run(), Outcome::Refused) << std::oct << bit;
  }
  ASSERT_EQ(::chmod(channel.c_str(), 0700), 0);
  EXPECT_EQ(run(), Outcome::Connected);
}

TEST_F(LongFormAttack, AChannelOrSocketOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  for (const std::string& path : {home_.channel_dir(), home_.socket_path()}) {
    ASSERT_EQ(::lchown(path.c_str(), OTHER_UID, static_cast<gid_t>(-1)), 0) << path;
    EXPECT_EQ(run(), Outcome::Refused) << path;
    ASSERT_EQ(::lchown(path.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0) << path;
  }
  EXPECT_EQ(run(), Outcome::Connected);
}

// A home that makes the long-form socket path 103 bytes connects; one byte more is refused
// even though a hub listens there. (Paths with a NUL byte cannot reach the process through its
// environment; the unit tests of the checks and the connection cover them.)
TEST(SocketPathLength, OneHundredAndFourBytesAreRefused) {
  for (const auto& [size, expected] : {std::pair{std::size_t{103}, Outcome::Connected},
                                       std::pair{std::size_t{104}, Outcome::Refused}}) {
    TempHome base;
    const std::string tail = "/Library/Application Support/Halvora/channel/hub.sock";
    const std::string home =
        base.path() + "/" + std::string(size - tail.size() - base.path().size() - 1, 'h');
    const std::string channel = home + "/Library/Application Support/Halvora/channel";
    std::filesystem::create_directories(channel);
    ASSERT_EQ(::chmod(channel.c_str(), 0700), 0);
    ASSERT_EQ((channel + "/hub.sock").size(), size);
    // The hub binds its name from inside the directory: macOS binds paths of up to 103 bytes
    // (Linux 107), and the 104-byte case proves something only with a hub listening there.
    const int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(here, 0);
    ASSERT_EQ(::chdir(channel.c_str()), 0);
    {
      TestHub hub("hub.sock");
      struct stat info {};
      EXPECT_TRUE(::lstat((channel + "/hub.sock").c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
          << size;
      EXPECT_EQ(run_relay(hub, {"HOME=" + home}), expected) << size;
    }
    EXPECT_EQ(::fchdir(here), 0);
    ::close(here);
  }
}

// ----- Short form: a per-user temporary root /var/folders/A/B/T, made for the test.

class ShortFormAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory under /var/folders";
    made_folders_ = ::mkdir("/var/folders", 0755) == 0;
    char pattern[] = "/var/folders/hv-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    top_ = pattern;
    temp_root_ = top_ + "/B/T";
    // A home long enough that the long-form socket path reaches 101 bytes; it need not exist.
    home_ = home_base_.path() + "/" + std::string(40, 'h');
    ASSERT_GE(home_.size(), 48u);
    dir_ = temp_root_ + "/" + short_dir_name(home_ + "/Library/Application Support");
    std::filesystem::create_directories(dir_);
    ASSERT_EQ(::chmod(temp_root_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    hub_ = std::make_unique<TestHub>(dir_ + "/hub.sock");
  }
  void TearDown() override {
    hub_.reset();
    std::error_code ignored;
    if (!top_.empty()) std::filesystem::remove_all(top_, ignored);
    if (made_folders_) ::rmdir("/var/folders");
  }
  Outcome run() { return run_relay(*hub_, {"HOME=" + home_, "TMPDIR=" + temp_root_ + "/"}); }

  TempHome home_base_;
  bool made_folders_ = false;
  std::string top_, temp_root_, home_, dir_;
  std::unique_ptr<TestHub> hub_;
};

TEST_F(ShortFormAttack, TheTemporaryRootMustBeTheUsersOwnPrivateDirectory) {
  ASSERT_EQ(run(), Outcome::Connected);

  ASSERT_EQ(::chmod(temp_root_.c_str(), 0755), 0);  // the usual mode of a shared directory
  EXPECT_EQ(run(), Outcome::Refused);
  ASSERT_EQ(::chmod(temp_root_.c_str(), 0700), 0);

  ASSERT_EQ(::chown(temp_root_.c_str(), OTHER_UID, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(run(), Outcome::Refused);
  ASSERT_EQ(::chown(temp_root_.c_str(), ::getuid(), static_cast<gid_t>(-1)), 0);

  // The root moved aside and linked back, the hub still listening behind the link.
  const std::string real = top_ + "/B/real-T";
  ASSERT_EQ(::rename(temp_root_.c_str(), real.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), temp_root_.c_str()), 0);
  EXPECT_EQ(run(), Outcome::Refused);
  ASSERT_EQ(::unlink(temp_root_.c_str()), 0);
  ASSERT_EQ(::rename(real.c_str(), temp_root_.c_str()), 0);

  // The same for the "hv-" directory under the root.
  const std::string real_dir = temp_root_ + "/real-hv";
  ASSERT_EQ(::rename(dir_.c_str(), real_dir.c_str()), 0);
  ASSERT_EQ(::symlink(real_dir.c_str(), dir_.c_str()), 0);
  EXPECT_EQ(run(), Outcome::Refused);
  ASSERT_EQ(::unlink(dir_.c_str()), 0);
  ASSERT_EQ(::rename(real_dir.c_str(), dir_.c_str()), 0);

  EXPECT_EQ(run(), Outcome::Connected);
}

}  // namespace
}  // namespace halvora::testing
