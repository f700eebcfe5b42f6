#include "relay/stdio_pool.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

namespace asio = boost::asio;

namespace {

// The descriptors are meant to be blocking, but the process that started us may share a
// non-blocking file description with us; then wait here, on the pool thread, and go on.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

std::ptrdiff_t blocking_read(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
    return -1;
  }
}

bool blocking_write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
    return false;
  }
  // A raw descriptor keeps nothing inside the process: once write has accepted every byte,
  // the frame is flushed.
  return true;
}

// Runs `work` on a pool thread and completes on the loop thread with its result. The loop is
// kept from running out of work while the call is outstanding.
template <typename Result, typename Loop, typename Work>
asio::awaitable<Result> offload(asio::thread_pool& threads, const Loop& loop, Work work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&threads, loop, work](auto handler) {
        asio::post(threads, [work, loop, handler = std::move(handler)]() mutable {
          Result result = work();
          asio::post(loop, [handler = std::move(handler), result]() mutable {
            std::move(handler)(result);
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace

StdioPool::StdioPool(asio::io_context& loop)
    : loop_(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked)),
      threads_(new asio::thread_pool(2)) {}

asio::awaitable<std::ptrdiff_t> StdioPool::read_some(int fd, std::span<char> into) {
  return offload<std::ptrdiff_t>(*threads_, loop_, [fd, into] { return blocking_read(fd, into); });
}

asio::awaitable<bool> StdioPool::write_all(int fd, std::span<const char> bytes) {
  return offload<bool>(*threads_, loop_, [fd, bytes] { return blocking_write_all(fd, bytes); });
}

asio::awaitable<std::ptrdiff_t> StdinSource::read_some(std::span<char> into) {
  const std::ptrdiff_t n = co_await pool_.read_some(STDIN_FILENO, into);
  if (turns_.deciding()) co_await turns_.wait_turn(Direction::browser_to_hub);
  co_return n;
}

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  const bool ok = co_await pool_.write_all(STDOUT_FILENO, bytes);
  if (turns_.deciding()) co_await turns_.wait_turn(Direction::hub_to_browser);
  co_return ok;
}

}  // namespace halvora
