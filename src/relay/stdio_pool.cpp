#include "relay/stdio_pool.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

namespace halvora {

namespace asio = boost::asio;

namespace {

// The descriptors are meant to be blocking, but the process that started us may share a
// non-blocking file description with us; then wait here, on the stream's thread, and go on.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool StdioPool::blocking_write_all(int fd, std::span<const char> bytes) {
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

StdioPool::StdioPool(asio::io_context& loop)
    : loop_(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked)),
      reader_(new asio::thread_pool(1)) {}

std::ptrdiff_t StdioPool::blocking_read(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
    return -1;
  }
}

}  // namespace halvora
