#include "relay/stream_thread.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <thread>

#include <boost/asio/post.hpp>

#include "relay/thread_wake.h"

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

std::ptrdiff_t blocking_read(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN)) continue;
    return -1;
  }
}

std::ptrdiff_t blocking_write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT)) continue;
    return -1;
  }
  // A raw descriptor keeps nothing inside the process: once write has accepted every byte,
  // the frame is flushed.
  return 0;
}

}  // namespace

void* StreamThread::CompletionSlot::take(std::size_t size) {
  if (used_ || size > sizeof bytes_) return ::operator new(size);
  used_ = true;
  return bytes_;
}

void StreamThread::CompletionSlot::give_back(void* memory) {
  if (memory == bytes_) {
    used_ = false;
  } else {
    ::operator delete(memory);
  }
}

StreamThread::StreamThread(asio::io_context& loop, int fd, Call call, StreamDone& done)
    : loop_(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked)),
      fd_(fd),
      call_(call),
      done_(done) {
  // Never joined: a thread blocked in a read of standard input must not delay the exit of the
  // process, and this object is never destroyed.
  std::thread([this] { serve(); }).detach();
}

void StreamThread::start(std::span<char> into) {
  into_ = into;
  hand_over();
}

void StreamThread::start(std::span<const char> bytes) {
  bytes_ = bytes;
  hand_over();
}

void StreamThread::hand_over() {
  pending_.store(1, std::memory_order_release);
  wake_one(pending_);
}

void StreamThread::serve() {
  for (;;) {
    wait_while(pending_, 0);
    const std::ptrdiff_t result =
        call_ == Call::read ? blocking_read(fd_, into_) : blocking_write_all(fd_, bytes_);
    // Cleared before the result is posted: the loop may hand over the next call as soon as
    // the completion runs. The slot and the spans are the loop's again then too.
    pending_.store(0, std::memory_order_relaxed);
    asio::post(loop_, Completion{this, result});
    // Once standard input has ended or failed no read follows, and the process then has one
    // thread less to end when it exits.
    if (call_ == Call::read && result <= 0) return;
  }
}

}  // namespace halvora
