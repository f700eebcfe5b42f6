#include "endpoint/connect.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

// Runs one connection attempt to completion on a single-threaded context of its own. The
// context outlives the socket the attempt yields.
class Attempt {
 public:
  explicit Attempt(std::string_view path) {
    boost::asio::co_spawn(context_, connect_hub_detailed(path),
                          [this](std::exception_ptr error, ConnectAttempt attempt) {
                            if (!error) result_.emplace(std::move(attempt));
                          });
    context_.run_for(std::chrono::seconds(10));
  }
  ~Attempt() { result_.reset(); }
  ConnectAttempt& result() { return *result_; }
  bool finished() const { return result_.has_value(); }

 private:
  boost::asio::io_context context_{1};
  std::optional<ConnectAttempt> result_;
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
    EXPECT_EQ(::fcntl(fd, F_GETFL) & ~O_ACCMODE, O_NONBLOCK);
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

// The plain form yields the stream or nothing, as the detailed form decides.
TEST(ConnectHub, PlainFormWrapsTheDetailedOne) {
  ScratchDir scratch;
  const int listener = bind_socket(scratch / "hub.sock", true);
  boost::asio::io_context context{1};
  int connected = 0, failed = 0;
  for (const std::string& path : {scratch / "hub.sock", scratch / "none.sock"}) {
    boost::asio::co_spawn(context, connect_hub(path),
                          [&](std::exception_ptr error, std::optional<HubSocket> socket) {
                            if (!error) ++(socket ? connected : failed);
                          });
    context.run_for(std::chrono::seconds(10));
    context.restart();
  }
  EXPECT_EQ(connected, 1);
  EXPECT_EQ(failed, 1);
  ::close(listener);
}

}  // namespace
}  // namespace halvora
