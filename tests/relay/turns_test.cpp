#include "relay/turns.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {
namespace {

namespace asio = boost::asio;

// One completed operation, delivered as every direction's completions are: through its gate,
// which parks it while the run is being decided.
asio::awaitable<void> complete_one(Turns& turns, Direction direction) {
  using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  const auto loop = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](Resume resume) {
        asio::post(loop, [&turns, direction, resume = std::move(resume)]() mutable {
          turns.gate(direction).pass(std::move(resume));
        });
      },
      asio::use_awaitable);
}

// Finishes with `status` after `steps` completed operations; counts the steps it got past.
asio::awaitable<void> finish_after(Turns& turns, Direction direction, int steps,
                                   std::uint8_t status, int& ran) {
  for (int i = 0; i < steps; ++i) {
    co_await complete_one(turns, direction);
    ++ran;
  }
  turns.finish(direction, status);
}

asio::awaitable<void> record_decision(Turns& turns, std::optional<std::uint8_t>& decided) {
  decided = co_await turns.decided();
}

struct Outcome {
  std::uint8_t status;
  int ran_b2h = 0;
  int ran_h2b = 0;
};

// Runs two directions that finish after the given numbers of steps.
Outcome run(std::uint32_t seed, int steps_b2h, int steps_h2b) {
  asio::io_context loop;
  Turns turns(loop.get_executor(), seed);
  Outcome outcome{};
  std::optional<std::uint8_t> decided;
  asio::co_spawn(loop, record_decision(turns, decided), asio::detached);
  asio::co_spawn(loop, finish_after(turns, Direction::browser_to_hub, steps_b2h, 0,
                                    outcome.ran_b2h), asio::detached);
  asio::co_spawn(loop, finish_after(turns, Direction::hub_to_browser, steps_h2b, 1,
                                    outcome.ran_h2b), asio::detached);
  // The abandoned direction keeps its spawn's work alive: run until the decision, then drain.
  while (!decided && loop.run_one() > 0) {
  }
  loop.poll();
  outcome.status = decided.value_or(99);
  return outcome;
}

// Both directions can finish in the same turn: a random pick decides. The first to reach its
// end may still lose, when the other is picked as polled ahead of it and finishes too.
TEST(Turns, WhenBothCanFinishInOneTurnTheRandomPickDecides) {
  std::set<std::uint8_t> winners;
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    const Outcome outcome = run(seed, 3, 3);
    ASSERT_NE(outcome.status, 99);
    winners.insert(outcome.status);
    EXPECT_EQ(outcome.status == 0 ? outcome.ran_b2h : outcome.ran_h2b, 3);
    EXPECT_GE(outcome.status == 0 ? outcome.ran_h2b : outcome.ran_b2h, 2);
  }
  EXPECT_EQ(winners, (std::set<std::uint8_t>{0, 1}));
}

// A direction that finishes a turn ahead wins every time, and the other goes no further.
TEST(Turns, TheFirstToFinishAloneDecides) {
  for (std::uint32_t seed = 0; seed < 16; ++seed) {
    const Outcome outcome = run(seed, 2, 10);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_LE(outcome.ran_h2b, 3);
  }
}

}  // namespace
}  // namespace halvora
