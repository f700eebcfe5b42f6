// Deciding which direction ends the run. Directions run freely; the moment one finishes, the
// run is being decided, and a direction woken in the same turn (its completion already queued
// on the loop) parks at its next step instead of going on. The decision is then made behind
// every completion already queued: if the other direction is parked, a random bit says which
// of the two was polled first in that turn, and the first to finish wins. Afterwards nothing
// is resumed again.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/turn_gate.h"

namespace halvora {

class Turns {
 public:
  Turns(boost::asio::any_io_executor loop, std::uint32_t seed);

  // True once a direction has finished: every direction's next step must then be parked.
  bool deciding() const { return first_.has_value(); }

  // Parks `resume`, the next step of `direction`, until the deciding turn polls it, or for good.
  void park(Direction direction, std::function<void()> resume);

  // The gate of `direction`, for its I/O helpers; it lives as long as this object.
  TurnGate& gate(Direction direction) { return gates_[static_cast<std::size_t>(direction)]; }

  // Called by a direction as its last step.
  void finish(Direction direction, std::uint8_t status);

  // Completes once the status is decided, with that status.
  boost::asio::awaitable<std::uint8_t> decided();

 private:
  struct Finish {
    Direction direction;
    std::uint8_t status;
  };

  void decide();

  using Decided =
      boost::asio::async_result<boost::asio::use_awaitable_t<>, void(std::uint8_t)>::handler_type;

  boost::asio::any_io_executor loop_;
  std::mt19937 random_;
  std::optional<Finish> first_;          // the first direction to finish
  std::optional<Finish> polled_first_;   // one that finished while polled ahead of it
  std::optional<std::uint8_t> status_;   // the decision
  std::array<std::function<void()>, 2> parked_;
  std::optional<Decided> on_decided_;
  std::array<TurnGate, 2> gates_{TurnGate(*this, Direction::browser_to_hub),
                                 TurnGate(*this, Direction::hub_to_browser)};
};

}  // namespace halvora
