#include "relay/turns.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace halvora {
namespace {

namespace asio = boost::asio;

// Waits for its turn, then finishes with `status`; counts how often it got past the wait.
asio::awaitable<void> finish_when_polled(Turns& turns, Direction direction, std::uint8_t status,
                                         int& ran) {
  co_await turns.wait_turn(direction);
  ++ran;
  turns.finish(status);
}

asio::awaitable<void> record_decision(Turns& turns, std::optional<std::uint8_t>& decided) {
  decided = co_await turns.decided();
}

// Both directions can finish in the first turn: the random pick decides, and the other one is
// never resumed.
TEST(Turns, WhenBothCanFinishInOneTurnTheRandomPickDecides) {
  std::set<std::uint8_t> winners;
  for (std::uint32_t seed = 0; seed < 64; ++seed) {
    asio::io_context loop;
    Turns turns(loop.get_executor(), seed);
    int ran_b2h = 0, ran_h2b = 0;
    std::optional<std::uint8_t> decided;
    asio::co_spawn(loop, record_decision(turns, decided), asio::detached);
    asio::co_spawn(loop, finish_when_polled(turns, Direction::browser_to_hub, 0, ran_b2h),
                   asio::detached);
    asio::co_spawn(loop, finish_when_polled(turns, Direction::hub_to_browser, 1, ran_h2b),
                   asio::detached);
    // The abandoned direction keeps its spawn's work alive: run until the decision, then drain.
    while (!decided && loop.run_one() > 0) {
    }
    loop.poll();
    ASSERT_TRUE(decided.has_value());
    EXPECT_EQ(ran_b2h + ran_h2b, 1) << "seed " << seed;
    EXPECT_EQ(*decided, ran_b2h ? 0 : 1);
    winners.insert(*decided);
  }
  EXPECT_EQ(winners.size(), 2u);
}

asio::awaitable<void> keep_polling(Turns& turns, Direction direction, int& ran) {
  for (;;) {
    co_await turns.wait_turn(direction);
    ++ran;
  }
}

asio::awaitable<void> finish_after(Turns& turns, Direction direction, int turns_to_wait) {
  for (int i = 0; i < turns_to_wait; ++i) co_await turns.wait_turn(direction);
  turns.finish(0);
}

// After the first direction finishes, the other is abandoned where it stands.
TEST(Turns, AFinishedRunNeverResumesTheOtherDirection) {
  asio::io_context loop;
  Turns turns(loop.get_executor(), 7);
  int ran = 0;
  std::optional<std::uint8_t> decided;
  asio::co_spawn(loop, record_decision(turns, decided), asio::detached);
  asio::co_spawn(loop, keep_polling(turns, Direction::hub_to_browser, ran), asio::detached);
  asio::co_spawn(loop, finish_after(turns, Direction::browser_to_hub, 5), asio::detached);
  while (!decided && loop.run_one() > 0) {
  }
  ASSERT_TRUE(decided.has_value());
  const int ran_at_finish = ran;
  EXPECT_GE(ran_at_finish, 3);
  EXPECT_LE(ran_at_finish, 5);
  loop.poll();
  EXPECT_EQ(ran, ran_at_finish);
}

}  // namespace
}  // namespace halvora
