#include "relay/held_resume.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace halvora {
namespace {

namespace asio = boost::asio;

// A move-only handler is kept, run once with the arguments of the resumption and then
// destroyed; the slot is free while it runs, so that it can hold the next wait from there.
TEST(HeldResume, RunsAMoveOnlyHandlerOnceAndIsFreeWhileItRuns) {
  HeldResume<int, std::string> slot;
  std::vector<std::string> seen;
  auto token = std::make_shared<int>(0);
  auto handler = [&slot, &seen, kept = std::make_unique<std::shared_ptr<int>>(token)](
                           int n, std::string text) {
    seen.push_back(std::to_string(n) + text + (slot.held() ? " held" : " free"));
    slot.hold([&seen](int m, std::string more) { seen.push_back(std::to_string(m) + more); });
  };
  EXPECT_FALSE(slot.held());
  slot.hold(std::move(handler));
  EXPECT_TRUE(slot.held());
  EXPECT_EQ(token.use_count(), 2);  // here and in the handler kept
  slot.resume(1, "a");
  EXPECT_EQ(token.use_count(), 1);  // the handler that ran is gone
  EXPECT_TRUE(slot.held());         // the one it held
  slot.resume(2, "b");
  EXPECT_FALSE(slot.held());
  EXPECT_EQ(seen, (std::vector<std::string>{"1a free", "2b"}));
}

// A coroutine that awaits a deferred operation holding its handler here waits until it is
// resumed, with the value it is resumed with, and can wait again.
TEST(HeldResume, ResumesACoroutineThatAwaitsItsOperationDirectly) {
  asio::io_context loop(1);
  HeldResume<int> slot;
  std::vector<int> got;
  const auto wait = [&slot] {
    return asio::async_initiate<const asio::deferred_t&, void(int)>(
        [&slot](auto handler) { slot.hold(std::move(handler)); }, asio::deferred);
  };
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await wait());
        got.push_back(co_await wait());
      },
      asio::detached);
  loop.poll();
  EXPECT_TRUE(slot.held());
  EXPECT_TRUE(got.empty());
  asio::post(loop, [&slot] { slot.resume(7); });
  loop.poll();
  EXPECT_EQ(got, std::vector<int>{7});
  EXPECT_TRUE(slot.held());
  asio::post(loop, [&slot] { slot.resume(8); });
  loop.run();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
  EXPECT_FALSE(slot.held());
}

}  // namespace
}  // namespace halvora
