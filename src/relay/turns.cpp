#include "relay/turns.h"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

namespace asio = boost::asio;

Turns::Turns(asio::any_io_executor loop, std::uint32_t seed)
    : loop_(std::move(loop)), random_(seed) {}

asio::awaitable<void> Turns::wait_turn(Direction direction) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, direction](Resume handler) {
        parked_[static_cast<std::size_t>(direction)].emplace(std::move(handler));
        schedule();
      },
      asio::use_awaitable);
}

void Turns::schedule() {
  // Once the run is decided, parked directions stay parked: they are abandoned.
  if (turn_pending_ || status_) return;
  turn_pending_ = true;
  // Posted behind every completion already queued, so that directions woken by the same
  // readiness report meet in one turn.
  asio::post(loop_, [this] { run_turn(); });
}

void Turns::run_turn() {
  turn_pending_ = false;
  const bool hub_first = (random_() >> 31) != 0;
  poll(hub_first ? Direction::hub_to_browser : Direction::browser_to_hub);
  poll(hub_first ? Direction::browser_to_hub : Direction::hub_to_browser);
}

void Turns::poll(Direction direction) {
  auto& parked = parked_[static_cast<std::size_t>(direction)];
  if (status_ || !parked) return;
  // Resumes the direction inline; it runs until it waits again or finishes.
  Resume resume = std::move(*parked);
  parked.reset();
  std::move(resume)();
}

void Turns::finish(std::uint8_t status) {
  if (status_) return;
  status_ = status;
  // Posted, not called: the finishing direction is still on the stack.
  if (on_decided_) {
    asio::post(loop_, [handler = std::move(*on_decided_), status]() mutable {
      std::move(handler)(status);
    });
    on_decided_.reset();
  }
}

asio::awaitable<std::uint8_t> Turns::decided() {
  if (status_) co_return *status_;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::uint8_t)>(
      [this](Decided handler) { on_decided_.emplace(std::move(handler)); },
      asio::use_awaitable);
}

}  // namespace halvora
