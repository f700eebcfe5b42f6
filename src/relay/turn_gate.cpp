#include "relay/turn_gate.h"

#include "relay/turns.h"

namespace halvora {

boost::asio::awaitable<void> TurnGate::wait_if_deciding() {
  if (turns_.deciding()) co_await turns_.wait_turn(direction_);
}

}  // namespace halvora
