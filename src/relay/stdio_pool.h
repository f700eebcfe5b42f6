// Standard input and output, whose blocking calls run on threads of their own while the loop
// thread goes on: one thread reads standard input, another writes standard output, so a read
// that blocks never holds up a write. Each stream has a single user, so at most one call per
// stream is outstanding.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frames/browser_frames.h"
#include "relay/turns.h"

namespace halvora {

class StdioPool {
 public:
  explicit StdioPool(boost::asio::io_context& loop);

  // Starts one blocking read of `fd` on the reader thread; `done` then runs on the loop thread
  // with the count, 0 at end of input, or -1 on an error.
  template <typename Done>
  void start_read(int fd, std::span<char> into, Done done) {
    boost::asio::post(*reader_, [this, fd, into, done = std::move(done)]() mutable {
      const std::ptrdiff_t result = blocking_read(fd, into);
      boost::asio::post(loop_, [done = std::move(done), result]() mutable { done(result); });
    });
  }

  // Lets the reader thread end once standard input has ended or failed: no read follows, and
  // the process then has one thread less to end when it exits.
  void reader_done() { reader_->stop(); }

  // Blocking writes of `fd` on the writer thread until every byte is accepted; false on an
  // error.
  boost::asio::awaitable<bool> write_all(int fd, std::span<const char> bytes);

 private:
  static std::ptrdiff_t blocking_read(int fd, std::span<char> into);

  // Completions are posted straight to the loop's own executor, which keeps the loop from
  // running out of work while a call is outstanding.
  using LoopExecutor = decltype(boost::asio::prefer(
      std::declval<boost::asio::io_context&>().get_executor(),
      boost::asio::execution::outstanding_work.tracked));
  LoopExecutor loop_;
  // Never destroyed or joined: a thread blocked in a read of standard input must not delay the
  // exit of the process. The writer is started with the first write: a run that never writes
  // a frame has one thread less to start and to end.
  boost::asio::thread_pool* reader_;
  boost::asio::thread_pool* writer_ = nullptr;
};

// Standard input as the browser reader's source. It reads ahead: as soon as one block has been
// handed out, the next is read on the reader thread while the loop handles the frames of the
// first, so a steady stream of frames never waits for a hand-off.
class StdinSource final : public ByteSource {
 public:
  static constexpr std::size_t BLOCK = 16384;

  StdinSource(StdioPool& pool, Turns& turns);
  boost::asio::awaitable<std::ptrdiff_t> read_some(std::span<char> into) override;

 private:
  void read_ahead();
  boost::asio::awaitable<void> read_in_flight();

  using Resume = boost::asio::async_result<boost::asio::use_awaitable_t<>, void()>::handler_type;

  StdioPool& pool_;
  Turns& turns_;
  std::vector<char> block_;
  std::size_t begin_ = 0;       // the bytes of block_ not yet handed out
  std::size_t end_ = 0;
  bool in_flight_ = false;      // the reader thread is filling block_
  std::ptrdiff_t ended_ = 1;    // 0 once input has ended, -1 once a read failed
  std::optional<Resume> waiting_;
};

// Standard output as the browser writer's sink.
class StdoutSink final : public ByteSink {
 public:
  StdoutSink(StdioPool& pool, Turns& turns) : pool_(pool), turns_(turns) {}
  boost::asio::awaitable<bool> write_all(std::span<const char> bytes) override;

 private:
  StdioPool& pool_;
  Turns& turns_;
};

}  // namespace halvora
