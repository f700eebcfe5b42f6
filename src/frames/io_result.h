// How one call on the hub socket or a standard stream ended, the browser frames' byte source
// included: in one type for every such call, instead of counts with sentinel values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvora {

enum class IoStatus : std::uint8_t {
  done,         // `count` bytes moved (at least 1)
  would_block,  // nothing moved: the descriptor is not ready
  end,          // the peer closed its side (a read only)
  error,        // the call failed; so does a write that moves no byte
};

struct IoResult {
  IoStatus status = IoStatus::error;
  // Bytes moved, with `done`. 32 bits hold every count the relay asks for (a read block, a
  // frame, a line) and keep a result small enough to travel in one completion slot.
  std::uint32_t count = 0;

  static constexpr IoResult moved(std::size_t n) {
    return {IoStatus::done, static_cast<std::uint32_t>(n)};
  }
  static constexpr IoResult would_block() { return {IoStatus::would_block, 0}; }
  static constexpr IoResult ended() { return {IoStatus::end, 0}; }
  static constexpr IoResult failed() { return {IoStatus::error, 0}; }

  bool done() const { return status == IoStatus::done; }
};

static_assert(sizeof(IoResult) == 8);

}  // namespace halvora
