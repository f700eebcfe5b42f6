// What one direction's I/O helpers hold of the turn machinery: once an operation of theirs has
// completed, they pass the gate, which parks the direction while the run is being decided.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace halvora {

enum class Direction : std::uint8_t { browser_to_hub = 0, hub_to_browser = 1 };

class Turns;

class TurnGate {
 public:
  TurnGate(Turns& turns, Direction direction) : turns_(turns), direction_(direction) {}

  // Returns at once, unless the run is being decided: then parks until the deciding turn polls
  // this direction, or for good.
  boost::asio::awaitable<void> wait_if_deciding();

 private:
  Turns& turns_;
  Direction direction_;
};

}  // namespace halvora
