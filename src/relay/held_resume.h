// The completion handler of a direction's wait, kept in place until the wait completes. A
// coroutine that awaits an operation directly (not through a coroutine of the operation's
// own) hands the operation a handler whose type only the coroutine's runtime knows; it is
// small and move-only, and is kept here in a few words, with the one function that resumes it.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace halvora {

template <typename... Args>
class HeldResume {
 public:
  HeldResume() = default;
  HeldResume(const HeldResume&) = delete;
  HeldResume& operator=(const HeldResume&) = delete;

  bool held() const noexcept { return resume_ != nullptr; }

  // Keeps `handler`; nothing may be held already.
  template <typename Handler>
  void hold(Handler&& handler) {
    using Held = std::decay_t<Handler>;
    static_assert(sizeof(Held) <= sizeof(storage_) && alignof(Held) <= alignof(std::max_align_t));
    if (held()) std::terminate();
    ::new (static_cast<void*>(storage_)) Held(std::forward<Handler>(handler));
    resume_ = [](void* storage, Args... args) {
      Held& kept = *std::launder(static_cast<Held*>(storage));
      Held handler(std::move(kept));
      kept.~Held();
      std::move(handler)(std::forward<Args>(args)...);
    };
  }

  // Resumes the waiting coroutine with `args`. The slot is free again before the coroutine
  // runs, so that it can wait once more from there.
  void resume(Args... args) {
    void (*const resume)(void*, Args...) = std::exchange(resume_, nullptr);
    resume(storage_, std::forward<Args>(args)...);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[4 * sizeof(void*)];
  void (*resume_)(void*, Args...) = nullptr;
};

}  // namespace halvora
