#include "relay/turns.h"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace halvora {

namespace asio = boost::asio;

namespace {

std::size_t index(Direction direction) { return static_cast<std::size_t>(direction); }

Direction other(Direction direction) {
  return direction == Direction::browser_to_hub ? Direction::hub_to_browser
                                                : Direction::browser_to_hub;
}

}  // namespace

Turns::Turns(asio::any_io_executor loop, std::uint32_t seed)
    : loop_(std::move(loop)), random_(seed) {}

void Turns::park(Direction direction, std::function<void()> resume) {
  parked_[index(direction)] = std::move(resume);
}

void Turns::finish(Direction direction, std::uint8_t status) {
  if (status_) return;
  if (first_) {
    // Only the direction that decide() polls ahead of the first can get here.
    polled_first_ = Finish{direction, status};
    return;
  }
  first_ = Finish{direction, status};
  // Behind every completion already queued, so that a direction woken in this same turn is
  // parked by then.
  asio::post(loop_, [this] { decide(); });
}

void Turns::decide() {
  std::function<void()>& waiting = parked_[index(other(first_->direction))];
  if (waiting && (random_() >> 31) != 0) {
    // The other direction was polled first in this turn: it runs its step, and wins if it
    // finishes in it.
    std::function<void()> resume = std::move(waiting);
    waiting = nullptr;
    resume();
  }
  status_ = polled_first_ ? polled_first_->status : first_->status;
  if (on_decided_) {
    asio::post(loop_, [handler = std::move(*on_decided_), status = *status_]() mutable {
      std::move(handler)(status);
    });
    on_decided_.reset();
  }
}

asio::awaitable<std::uint8_t> Turns::decided() {
  if (status_) co_return *status_;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::uint8_t)>(
      [this](Decided handler) { on_decided_.emplace(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace halvora
