// The blocking calls on one standard stream, run on a thread of its own while the loop thread
// goes on: one thread reads standard input, another writes standard output, so a read that
// blocks never holds up a write. Each stream has a single user, so at most one call per stream
// is outstanding and the thread needs no queue: it sleeps on one word until the loop thread
// hands it a call, and hands the result back with one completion posted to the loop, whose
// memory is a slot of this object.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>

namespace halvora {

// What runs on the loop thread once a stream call has returned.
class StreamDone {
 public:
  virtual void stream_done(std::ptrdiff_t result) = 0;

 protected:
  ~StreamDone() = default;
};

class StreamThread {
 public:
  enum class Call : std::uint8_t {
    read,       // one read: the count, 0 at end of input, -1 on an error
    write_all,  // writes until every byte is accepted: 0, or -1 on an error
  };

  // Starts the thread, which sleeps until the first call: every thread of the relay exists
  // before it confines itself, after which no thread can be started.
  StreamThread(boost::asio::io_context& loop, int fd, Call call, StreamDone& done);

  // Start the call on `into` (a read) or `bytes` (a write), which the loop leaves alone until
  // `done` has run. Called on the loop thread, never while a call is outstanding.
  void start(std::span<char> into);
  void start(std::span<const char> bytes);

 private:
  void hand_over();
  void serve();

  // The memory of the one completion in flight: it is released before the completion runs,
  // so the next call, started from that completion, finds it free again.
  class CompletionSlot {
   public:
    void* take(std::size_t size);
    void give_back(void* memory);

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
    bool operator==(const SlotAllocator<U>& other) const { return slot == other.slot; }
  };

  // The posted completion. It names its allocator itself: a handler wrapped to carry one is
  // dispatched once more on arrival.
  struct Completion {
    using allocator_type = SlotAllocator<void>;
    StreamThread* thread;
    std::ptrdiff_t result;
    allocator_type get_allocator() const noexcept { return allocator_type(&thread->slot_); }
    void operator()() const { thread->done_.stream_done(result); }
  };

  // Completions are posted straight to the loop's own executor, which keeps the loop from
  // running out of work while a call is outstanding.
  using LoopExecutor = decltype(boost::asio::prefer(
      std::declval<boost::asio::io_context&>().get_executor(),
      boost::asio::execution::outstanding_work.tracked));
  LoopExecutor loop_;
  const int fd_;
  const Call call_;
  StreamDone& done_;
  // Written by the loop thread before `pending_` is set.
  std::span<char> into_;
  std::span<const char> bytes_;
  std::atomic<std::uint32_t> pending_{0};  // 1 while a call is handed to the thread
  CompletionSlot slot_;
};

}  // namespace halvora
