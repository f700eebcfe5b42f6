// The turns of the relay loop. Every time a direction's awaited operation completes, the
// direction parks itself here; a turn then resumes the parked directions one after the other,
// in an order drawn at random afresh for every turn. The first direction to finish decides the
// run; after that nothing is resumed again.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

enum class Direction : std::uint8_t { browser_to_hub = 0, hub_to_browser = 1 };

class Turns {
 public:
  Turns(boost::asio::any_io_executor loop, std::uint32_t seed);

  // Suspends `direction` until it is polled in the next turn.
  boost::asio::awaitable<void> wait_turn(Direction direction);

  // Called by a direction as its last step. The first call decides the run's status.
  void finish(std::uint8_t status);

  // Completes once a status is decided, with that status.
  boost::asio::awaitable<std::uint8_t> decided();

 private:
  void schedule();
  void run_turn();
  void poll(Direction direction);

  // The coroutine handlers themselves, held without type erasure or allocation.
  using Resume = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;
  using Decided =
      boost::asio::async_result<boost::asio::use_awaitable_t<>, void(std::uint8_t)>::handler_type;

  boost::asio::any_io_executor loop_;
  std::mt19937 random_;
  std::array<std::optional<Resume>, 2> parked_;
  std::optional<Decided> on_decided_;
  std::optional<std::uint8_t> status_;
  bool turn_pending_ = false;
};

}  // namespace halvora
