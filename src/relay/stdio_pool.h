// Standard input and output, whose blocking calls run on pool threads while the loop thread
// goes on. Each stream has a single user, so at most one call per stream is outstanding.
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "frames/browser_frames.h"
#include "relay/turns.h"

namespace halvora {

class StdioPool {
 public:
  explicit StdioPool(boost::asio::io_context& loop);

  // One blocking read of `fd`: the count, 0 at end of input, -1 on an error.
  boost::asio::awaitable<std::ptrdiff_t> read_some(int fd, std::span<char> into);
  // Blocking writes of `fd` until every byte is accepted; false on an error.
  boost::asio::awaitable<bool> write_all(int fd, std::span<const char> bytes);

 private:
  // Completions are posted straight to the loop's own executor, which keeps the loop from
  // running out of work while a call is outstanding.
  using LoopExecutor = decltype(boost::asio::prefer(
      std::declval<boost::asio::io_context&>().get_executor(),
      boost::asio::execution::outstanding_work.tracked));
  LoopExecutor loop_;
  // Never destroyed or joined: a pool thread blocked in a read of standard input must not
  // delay the exit of the process.
  boost::asio::thread_pool* threads_;
};

// Standard input as the browser reader's source; every completed read waits for its turn.
class StdinSource final : public ByteSource {
 public:
  StdinSource(StdioPool& pool, Turns& turns) : pool_(pool), turns_(turns) {}
  boost::asio::awaitable<std::ptrdiff_t> read_some(std::span<char> into) override;

 private:
  StdioPool& pool_;
  Turns& turns_;
};

// Standard output as the browser writer's sink; every completed write waits for its turn.
class StdoutSink final : public ByteSink {
 public:
  StdoutSink(StdioPool& pool, Turns& turns) : pool_(pool), turns_(turns) {}
  boost::asio::awaitable<bool> write_all(std::span<const char> bytes) override;

 private:
  StdioPool& pool_;
  Turns& turns_;
};

}  // namespace halvora
