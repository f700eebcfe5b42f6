// Cost of the relay's first step, before the browser channel opens: finding and checking the
// hub socket, and connecting to it, against a hub listening in a temporary home.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "endpoint/checks.h"
#include "endpoint/connect.h"

namespace {

// A temporary home with a hub listening at the long-form location; HOME names it while it
// lasts. Connections are accepted and closed one at a time.
class BenchHub {
 public:
  BenchHub() {
    char pattern[] = "/tmp/hvbench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    const std::string channel = root_ + "/Library/Application Support/Halvora/channel";
    std::filesystem::create_directories(channel);
    ::chmod(channel.c_str(), 0700);
    const std::string path = channel + "/hub.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Close-on-exec set apart: macOS has no SOCK_CLOEXEC.
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener_ < 0 || ::fcntl(listener_, F_SETFD, FD_CLOEXEC) != 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    ::setenv("HOME", root_.c_str(), 1);
    ready_ = true;
  }
  ~BenchHub() {
    if (listener_ >= 0) ::close(listener_);
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  bool ready() const { return ready_; }
  void accept_one() const {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  }

 private:
  std::string root_;
  int listener_ = -1;
  bool ready_ = false;
};

boost::asio::awaitable<bool> find_and_connect() {
  const std::optional<halvora::CheckedSocket> found = halvora::find_hub_socket();
  if (!found) co_return false;
  const std::optional<halvora::HubSocket> hub = co_await halvora::connect_hub(*found);
  co_return hub.has_value();
}

// The location and the checks alone.
void BM_FindHubSocket(benchmark::State& state) {
  const BenchHub hub;
  if (!hub.ready()) state.SkipWithError("no hub");
  for (auto _ : state) {
    std::optional<halvora::CheckedSocket> found = halvora::find_hub_socket();
    if (!found) {
      state.SkipWithError("no hub socket found");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
}

// The whole step as the relay runs it, with the hub's accept and close of each connection.
void BM_FindAndConnect(benchmark::State& state) {
  const BenchHub hub;
  if (!hub.ready()) state.SkipWithError("no hub");
  boost::asio::io_context loop(1);
  for (auto _ : state) {
    bool connected = false;
    boost::asio::co_spawn(loop, find_and_connect(), [&](std::exception_ptr error, bool result) {
      connected = !error && result;
    });
    loop.run();
    loop.restart();
    if (!connected) {
      state.SkipWithError("not connected");
      break;
    }
    hub.accept_one();
  }
}

}  // namespace

BENCHMARK(BM_FindHubSocket);
BENCHMARK(BM_FindAndConnect);
