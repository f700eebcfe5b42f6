#include "endpoint/connect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "endpoint/scratch_dir.h"

namespace halvora {
namespace {

// The lowest free descriptor: unchanged by an attempt that closes what it opened.
int lowest_free_fd() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// A socket taken as checked: its directory opened by path, and its name there.
CheckedSocket checked_socket(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  return CheckedSocket{open_directory(AT_FDCWD, dir.c_str()), path.substr(slash + 1), path};
}

bool wait_readable(int fd, int timeout_ms = 10000) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

std::string working_directory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// Runs one connection attempt to completion on a single-threaded context of its own. The
// context outlives the socket the attempt yields.
class Attempt {
 public:
  explicit Attempt(const std::string& path) : Attempt(checked_socket(path)) {}
  explicit Attempt(CheckedSocket socket) : socket_(std::move(socket)) {
    boost::asio::co_spawn(context_, connect_hub_detailed(socket_),
                          [this](std::exception_ptr error, ConnectAttempt attempt) {
                            if (!error) result_.emplace(std::move(attempt));
                          });
    context_.run_for(std::chrono::seconds(10));
  }
  ConnectAttempt& result() { return *result_; }
  bool finished() const { return result_.has_value(); }

 private:
  CheckedSocket socket_;
  boost::asio::io_context context_{1};
  std::optional<ConnectAttempt> result_;  // last, so destroyed first: before the context
};

TEST(HubAddress, PathNulAndFill) {
  const HubAddress address = hub_address("/tmp/a");
  EXPECT_EQ(address.length, 9u);
  EXPECT_EQ(address.address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(address.address.sun_path), "/tmp/a");
  for (std::size_t i = 6; i < 104; ++i) ASSERT_EQ(address.address.sun_path[i], 0) << i;
}

TEST(ConnectHub, RejectsUnusablePathsBeforeAnySocket) {
  const std::pair<std::string, ConnectFailure> cases[] = {
      {"/tmp/" + std::string(99, 'p'), ConnectFailure::PathTooLong},  // 104 bytes
      {std::string("/tmp/a\0b", 8), ConnectFailure::PathHasNul},
      {"", ConnectFailure::PathEmpty},
  };
  const int free_fd = lowest_free_fd();
  for (const auto& [path, failure] : cases) {
    EXPECT_EQ(address_problem(path), failure);
    Attempt attempt(path);
    ASSERT_TRUE(attempt.finished());
    EXPECT_EQ(attempt.result().failure, failure);
    EXPECT_FALSE(attempt.result().socket);
  }
  EXPECT_EQ(lowest_free_fd(), free_fd);
}

TEST(ConnectHub, ConnectsToAListener) {
  ScratchDir scratch;
  const int listener = bind_socket(scratch / "hub.sock", true);
  {
    Attempt attempt(scratch / "hub.sock");
    ASSERT_TRUE(attempt.finished());
    ASSERT_TRUE(attempt.result().socket) << static_cast<int>(attempt.result().failure);
    const int fd = attempt.result().socket->native_handle();
    // Non-blocking (the other status flags are the system's: an emulator may add the large-file
    // one of the architecture it emulates).
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);
    const int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
  }
  ::close(listener);
}

// 103 bytes is the longest path that may be connected.
TEST(ConnectHub, LongestPathConnects) {
  ScratchDir scratch;
  std::string path = scratch.path() + "/";
  path += std::string(103 - path.size() - 9, 'd') + "/hub.sock";
  ASSERT_EQ(path.size(), 103u);
  make_dir(path.substr(0, path.size() - 9), 0700);
  const int listener = bind_socket(path, true);
  {
    Attempt attempt(path);
    ASSERT_TRUE(attempt.finished());
    EXPECT_TRUE(attempt.result().socket) << static_cast<int>(attempt.result().failure);
  }
  ::close(listener);
}

TEST(ConnectHub, FailsAtOnceWithoutListener) {
  ScratchDir scratch;
  ::close(bind_socket(scratch / "hub.sock", false));  // the file stays, nobody listens
  const int free_fd = lowest_free_fd();
  const std::pair<std::string, int> cases[] = {
      {scratch / "hub.sock", ECONNREFUSED},
      {scratch / "missing.sock", ENOENT},
  };
  for (const auto& [path, error] : cases) {
    Attempt attempt(path);
    ASSERT_TRUE(attempt.finished());
    EXPECT_EQ(attempt.result().failure, ConnectFailure::Connect) << path;
    EXPECT_EQ(attempt.result().error, error) << path;
  }
  EXPECT_EQ(lowest_free_fd(), free_fd);
}

// The connection goes to the socket in the directory that was checked, not to whatever its
// path names by then, and the working directory is where it was before, whatever the outcome.
TEST(ConnectHub, ConnectsInTheCheckedDirectoryAndReturns) {
  ScratchDir scratch;
  make_dir(scratch / "channel", 0700);
  const int checked_listener = bind_socket(scratch / "channel/hub.sock", true);
  CheckedSocket socket = checked_socket(scratch / "channel/hub.sock");
  ASSERT_EQ(::rename((scratch / "channel").c_str(), (scratch / "moved").c_str()), 0);
  make_dir(scratch / "channel", 0700);
  const int other_listener = bind_socket(scratch / "channel/hub.sock", true);

  const std::string before = working_directory();
  {
    Attempt attempt(std::move(socket));
    ASSERT_TRUE(attempt.finished());
    EXPECT_TRUE(attempt.result().socket) << static_cast<int>(attempt.result().failure);
  }
  EXPECT_EQ(working_directory(), before);
  EXPECT_TRUE(wait_readable(checked_listener));
  EXPECT_FALSE(wait_readable(other_listener, 0));

  ::close(other_listener);  // the file stays, nobody listens: refused, and back again
  {
    Attempt attempt(scratch / "channel/hub.sock");
    ASSERT_TRUE(attempt.finished());
    EXPECT_EQ(attempt.result().error, ECONNREFUSED);
  }
  EXPECT_EQ(working_directory(), before);
  ::close(checked_listener);
}

// A directory that cannot be entered fails the attempt before connect, with nothing left open.
TEST(ConnectHub, FailsWhenTheDirectoryCannotBeEntered) {
  const std::string before = working_directory();
  const int free_fd = lowest_free_fd();
  {
    Attempt attempt(CheckedSocket{OwnedFd(), "hub.sock", "/nowhere/hub.sock"});
    ASSERT_TRUE(attempt.finished());
    EXPECT_EQ(attempt.result().failure, ConnectFailure::WorkingDirectory);
    EXPECT_EQ(attempt.result().error, EBADF);
  }
  EXPECT_EQ(lowest_free_fd(), free_fd);
  EXPECT_EQ(working_directory(), before);

  // A path that ends in a slash names no socket in its directory.
  Attempt attempt(CheckedSocket{open_directory(AT_FDCWD, "/tmp"), "", "/tmp/"});
  ASSERT_TRUE(attempt.finished());
  EXPECT_EQ(attempt.result().failure, ConnectFailure::PathEmpty);
}

// The plain form yields the stream or nothing, as the detailed form decides, and leaves the
// process in the socket's directory: it never needs the one it started in.
TEST(ConnectHub, PlainFormWrapsTheDetailedOneAndStaysInTheSocketsDirectory) {
  const std::string before = working_directory();
  ScratchDir scratch;
  make_dir(scratch / "channel", 0700);
  const int listener = bind_socket(scratch / "channel/hub.sock", true);
  boost::asio::io_context context{1};
  int connected = 0, failed = 0;
  for (const std::string& path : {scratch / "channel/hub.sock", scratch / "channel/none.sock"}) {
    const CheckedSocket socket = checked_socket(path);
    ASSERT_EQ(::chdir("/"), 0);
    boost::asio::co_spawn(context, connect_hub(socket),
                          [&](std::exception_ptr error, std::optional<HubSocket> socket) {
                            if (!error) ++(socket ? connected : failed);
                          });
    context.run_for(std::chrono::seconds(10));
    context.restart();
    EXPECT_EQ(std::filesystem::canonical(working_directory()),
              std::filesystem::canonical(scratch / "channel"))
        << path;
  }
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(failed, 1);
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ::close(listener);
}

}  // namespace
}  // namespace halvora
