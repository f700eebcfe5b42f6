#include "relay/stream_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>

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

// A pipe whose ends are not inherited by any program this process might start.
void open_pipe(int (&ends)[2]) {
  if (::pipe(ends) != 0) throw std::system_error(errno, std::generic_category());
  for (const int fd : ends) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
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
      done_(done) {}

void StreamThread::start(std::span<char> into) {
  into_ = into;
  hand_over();
}

void StreamThread::start(std::span<const char> bytes) {
  bytes_ = bytes;
  hand_over();
}

void StreamThread::hand_over() {
  handed_.store(true, std::memory_order_release);
  if (doorbell_[0] < 0) {
    open_pipe(doorbell_);
    // Never joined: a thread blocked in a read of standard input must not delay the exit of
    // the process, and this object is never destroyed.
    std::thread([this] { serve(); }).detach();
  }
  // One byte per call: the pipe never holds more than one, so this never blocks.
  const char ring = 1;
  while (::write(doorbell_[1], &ring, 1) < 0 && errno == EINTR) {
  }
}

void StreamThread::serve() {
  for (;;) {
    char ring;
    for (ssize_t n; (n = ::read(doorbell_[0], &ring, 1)) != 1;) {
      if (n == 0 || errno != EINTR) return;  // cannot happen: the write end stays open
    }
    handed_.load(std::memory_order_acquire);
    const std::ptrdiff_t result =
        call_ == Call::read ? blocking_read(fd_, into_) : blocking_write_all(fd_, bytes_);
    // The slot and the spans are the loop's again once the completion runs.
    asio::post(loop_, asio::bind_allocator(SlotAllocator<void>(&slot_), [this, result] {
                 done_.stream_done(result);
               }));
    // Once standard input has ended or failed no read follows, and the process then has one
    // thread less to end when it exits.
    if (call_ == Call::read && result <= 0) return;
  }
}

}  // namespace halvora
