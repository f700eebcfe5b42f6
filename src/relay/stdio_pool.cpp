#include "relay/stdio_pool.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

}  // namespace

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

asio::awaitable<bool> StdioPool::write_all(int fd, std::span<const char> bytes) {
  if (writer_ == nullptr) writer_ = new asio::thread_pool(1);
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, fd, bytes](auto handler) {
        asio::post(*writer_, [this, fd, bytes, handler = std::move(handler)]() mutable {
          const bool ok = blocking_write_all(fd, bytes);
          asio::post(loop_, [handler = std::move(handler), ok]() mutable {
            std::move(handler)(ok);
          });
        });
      },
      asio::use_awaitable);
}

StdinSource::StdinSource(StdioPool& pool, Turns& turns)
    : pool_(pool), turns_(turns), block_(BLOCK) {}

void StdinSource::read_ahead() {
  in_flight_ = true;
  pool_.start_read(STDIN_FILENO, block_, [this](std::ptrdiff_t result) {
    in_flight_ = false;
    if (result > 0) {
      begin_ = 0;
      end_ = static_cast<std::size_t>(result);
    } else {
      ended_ = result;
      pool_.reader_done();
    }
    if (waiting_) {
      Resume resume = std::move(*waiting_);
      waiting_.reset();
      std::move(resume)();
    }
  });
}

asio::awaitable<void> StdinSource::read_in_flight() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](Resume handler) { waiting_.emplace(std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<std::ptrdiff_t> StdinSource::read_some(std::span<char> into) {
  if (begin_ == end_) {
    if (!in_flight_ && ended_ > 0) read_ahead();
    if (in_flight_) {
      co_await read_in_flight();
      if (turns_.deciding()) co_await turns_.wait_turn(Direction::browser_to_hub);
    }
    if (begin_ == end_) co_return ended_;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), block_.data() + begin_, n);
  begin_ += n;
  // The block is handed out: read the next one while its frames are handled.
  if (begin_ == end_ && ended_ > 0) read_ahead();
  co_return static_cast<std::ptrdiff_t>(n);
}

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  const bool ok = co_await pool_.write_all(STDOUT_FILENO, bytes);
  if (turns_.deciding()) co_await turns_.wait_turn(Direction::hub_to_browser);
  co_return ok;
}

}  // namespace halvora
