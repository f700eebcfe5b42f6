#include "relay/stream_thread.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "relay/thread_wake.h"

namespace halvora {

namespace asio = boost::asio;

namespace {

// The descriptors are meant to be blocking, but the process that started us may share a
// non-blocking file description with us; then the call waits here, on the stream's thread,
// until the descriptor is ready, and goes on: the stream has not failed.
bool poll_until_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// The counts travel in 32 bits: no call asks for more at once.
std::size_t capped(std::size_t size) { return size < INT_MAX ? size : INT_MAX; }

IoResult blocking_read(int fd, std::span<char> into) {
  for (;;) {
    const ssize_t n = ::read(fd, into.data(), capped(into.size()));
    if (n > 0) return IoResult::moved(static_cast<std::size_t>(n));
    if (n == 0) return IoResult::ended();
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && poll_until_ready(fd, POLLIN)) continue;
    return IoResult::failed();
  }
}

IoResult blocking_write_all(int fd, std::span<const char> bytes) {
  const std::size_t total = bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), capped(bytes.size()));
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll_until_ready(fd, POLLOUT)) {
      continue;
    }
    return IoResult::failed();
  }
  // A raw descriptor keeps nothing inside the process: once write has accepted every byte,
  // the frame is flushed.
  return IoResult::moved(total);
}

// The memory of the one completion in flight: it is released before the completion runs, so
// the next call, started from that completion, finds it free again.
class CompletionSlot {
 public:
  void* take(std::size_t size) {
    if (used_ || size > sizeof bytes_) return ::operator new(size);
    used_ = true;
    return bytes_;
  }
  void give_back(void* memory) {
    if (memory == bytes_) {
      used_ = false;
    } else {
      ::operator delete(memory);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char bytes_[64];
  bool used_ = false;
};

// The allocator of the posted completion: its memory comes from the slot.
template <typename T>
struct SlotAllocator {
  using value_type = T;
  CompletionSlot* slot;
  explicit SlotAllocator(CompletionSlot* s) : slot(s) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { slot->give_back(p); }
  template <typename U>
  bool operator==(const SlotAllocator<U>& other) const {
    return slot == other.slot;
  }
};

// The loop's executor with one unit of the loop's work counted for as long as it exists.
using TrackedLoop = decltype(asio::prefer(std::declval<asio::io_context&>().get_executor(),
                                          asio::execution::outstanding_work.tracked));

}  // namespace

struct StreamThread::State {
  State(asio::io_context& loop, int fd, Call call, StreamDone& done)
      : work(asio::prefer(loop.get_executor(), asio::execution::outstanding_work.tracked)),
        loop(loop.get_executor()),
        fd(fd),
        call(call),
        done(done) {}

  void hand_over();
  void serve();
  void post_result(IoResult result);

  // The posted completion. It names its allocator itself: a handler wrapped to carry one is
  // dispatched once more on arrival.
  struct Completion {
    using allocator_type = SlotAllocator<void>;
    State* state;
    IoResult result;
    allocator_type get_allocator() const noexcept { return allocator_type(&state->slot); }
    void operator()() const {
      // The call is over before `done` runs, which may start the next one.
      state->outstanding = false;
      state->done.stream_done(result);
    }
  };

  // The loop's work is tracked by `work`: the loop counts this as work for as long as the
  // state exists, the life of the process, so its run() never returns for want of work, even
  // once every call is done; the relay ends the loop with stop(). Completions are posted
  // straight to the loop's own executor, untracked: tracked per call instead, the count would
  // cost atomic updates a call on both threads, through the copies of a tracked executor that
  // a post makes and the one its completion keeps, for a return that the relay never uses.
  const TrackedLoop work;
  const asio::io_context::executor_type loop;
  const int fd;
  const Call call;
  StreamDone& done;
  // Set by the loop thread before `pending` is, and read by the stream thread after it.
  std::span<char> into;
  std::span<const char> bytes;
  std::atomic<std::uint32_t> pending{0};  // 1 while a call is handed to the thread
  bool outstanding = false;  // the loop thread's own record: from start to the completion
  CompletionSlot slot;
};

StreamThread::StreamThread(asio::io_context& loop, int fd, Call call, StreamDone& done)
    : state_(*new State(loop, fd, call, done)) {
  // Never joined: a thread blocked in a read of standard input must not delay the exit of the
  // process, and the state is never destroyed. A thread that cannot start throws
  // std::system_error here, before anything is outstanding. Started with the state itself as
  // its argument rather than as a std::thread, whose own record of the call would be freed on
  // the thread when it ends: the first free on a thread makes the C library set up memory of
  // that thread's own, which the standard input thread would do as the process ends.
  // An exception that escaped the thread would end the process through std::terminate, as
  // from a std::thread.
  const auto serve = [](void* state) noexcept -> void* {
    static_cast<State*>(state)->serve();
    return nullptr;
  };
  pthread_t thread;
  const int failed = ::pthread_create(&thread, nullptr, serve, &state_);
  if (failed != 0) throw std::system_error(failed, std::generic_category(), "stream thread");
  ::pthread_detach(thread);
}

void StreamThread::start(std::span<char> into) {
  state_.into = into;
  state_.hand_over();
}

void StreamThread::start(std::span<const char> bytes) {
  state_.bytes = bytes;
  state_.hand_over();
}

void StreamThread::State::hand_over() {
  // Two calls at once would share the spans and the slot: a fault of the caller, never of the
  // peers, and the one thing here that cannot be recovered from.
  if (outstanding) std::terminate();
  outstanding = true;
  pending.store(1, std::memory_order_release);
  wake_one(pending);
}

void StreamThread::State::post_result(IoResult result) {
  // The slot is free whenever a call is outstanding, so posting allocates nothing. If it still
  // failed, the loop would wait for this completion for ever: the run fails instead, silently,
  // with the status of a failed run.
  try {
    asio::post(loop, Completion{this, result});
  } catch (...) {
    std::_Exit(1);
  }
}

void StreamThread::State::serve() {
  for (;;) {
    wait_while(pending, 0);
    const IoResult result =
        call == Call::read ? blocking_read(fd, into) : blocking_write_all(fd, bytes);
    // Cleared before the result is posted: the loop may hand over the next call as soon as
    // the completion runs. The slot and the spans are the loop's again then too.
    pending.store(0, std::memory_order_relaxed);
    post_result(result);
    // The thread sleeps again after every call, the last read of standard input too (its end
    // or its failure), and never returns: a thread that ends runs the C library's clean-up of
    // the thread, code that nothing else touches, as the process exits. A read started after
    // the end reads again, and answers the end again.
  }
}

}  // namespace halvora
