// Standard input and output, whose blocking calls run on threads of their own while the loop
// thread goes on: one thread reads standard input, another writes standard output, so a read
// that blocks never holds up a write. Each stream has a single user, so at most one call per
// stream is outstanding.
#pragma once

#include <cstddef>
#include <span>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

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

  // Starts blocking writes of `fd` on the writer thread until every byte is accepted; `done`
  // then runs on the loop thread, with false on an error.
  template <typename Done>
  void start_write(int fd, std::span<const char> bytes, Done done) {
    if (writer_ == nullptr) writer_ = new boost::asio::thread_pool(1);
    boost::asio::post(*writer_, [this, fd, bytes, done = std::move(done)]() mutable {
      const bool ok = blocking_write_all(fd, bytes);
      boost::asio::post(loop_, [done = std::move(done), ok]() mutable { done(ok); });
    });
  }

 private:
  static std::ptrdiff_t blocking_read(int fd, std::span<char> into);
  static bool blocking_write_all(int fd, std::span<const char> bytes);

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

}  // namespace halvora
