// Putting a stream thread to sleep on one word until the loop thread changes it, and waking
// it. The one place with a Linux-only call: there a futex, whose wait and wake are a system
// call each and nothing more; elsewhere C++20's atomic wait, which the platform backs with its
// own address wait. (libstdc++'s atomic wait spins and yields first, which costs a stream
// thread more work than the call it then carries out.)
#pragma once

#include <atomic>
#include <cstdint>

namespace halvora {

// Returns once `word` no longer holds `value` (it may wake spuriously, and checks again).
void wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value);

// Wakes the thread waiting on `word`, if there is one.
void wake_one(std::atomic<std::uint32_t>& word);

}  // namespace halvora
