#include "relay/stream_thread.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace halvora {
namespace {

// The results of one stream, in order, and what to do after each: the next call is started
// from the completion, as the relay's sources and sinks do.
struct Recorder final : StreamDone {
  std::vector<IoResult> results;
  std::function<void()> then;
  void stream_done(IoResult result) override {
    results.push_back(result);
    if (then) then();
  }
};

// A stream thread, its loop and what it reports to, kept for the life of the test program: its
// thread may still wait for a call, or be finishing its last post to the loop, when the test is
// over.
boost::asio::io_context& new_loop() { return *new boost::asio::io_context(1); }

struct Stream {
  Recorder* recorder = new Recorder;
  StreamThread* thread;
  Stream(boost::asio::io_context& loop, int fd, StreamThread::Call call)
      : thread(new StreamThread(loop, fd, call, *recorder)) {
    static std::vector<Stream>* kept = new std::vector<Stream>;
    kept->push_back(*this);
  }
};

struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read_end = ends[0];
    write_end = ends[1];
  }
};

bool same(const IoResult& a, const IoResult& b) {
  return a.status == b.status && a.count == b.count;
}

// Reads hand over one after the other, each started from the completion of the last, on a
// blocking pipe and on one that does not block (the thread waits for it); the end of input
// is the last result.
TEST(StreamThread, ReadsHandOverInTurnUntilTheEnd) {
  for (const bool non_blocking : {false, true}) {
    boost::asio::io_context& loop = new_loop();
    Pipe pipe;
    if (non_blocking) {
      ASSERT_EQ(::fcntl(pipe.read_end, F_SETFL, O_NONBLOCK), 0);
    }
    Stream stream(loop, pipe.read_end, StreamThread::Call::read);
    std::vector<char> area(16);
    stream.recorder->then = [&] {
      if (stream.recorder->results.back().done()) stream.thread->start(std::span<char>(area));
    };
    stream.thread->start(std::span<char>(area));
    ASSERT_EQ(::write(pipe.write_end, "hello", 5), 5);
    EXPECT_EQ(loop.run_one(), 1u);
    EXPECT_EQ(std::string(area.data(), 5), "hello");
    ASSERT_EQ(::write(pipe.write_end, "ab", 2), 2);
    EXPECT_EQ(loop.run_one(), 1u);
    ::close(pipe.write_end);
    EXPECT_EQ(loop.run_one(), 1u);
    // The thread is still there after the end: a read started then answers the end again.
    stream.thread->start(std::span<char>(area));
    EXPECT_EQ(loop.run_one(), 1u);
    const std::vector<IoResult>& results = stream.recorder->results;
    ASSERT_EQ(results.size(), 4u) << non_blocking;
    EXPECT_TRUE(same(results[0], IoResult::moved(5))) << non_blocking;
    EXPECT_TRUE(same(results[1], IoResult::moved(2))) << non_blocking;
    EXPECT_TRUE(same(results[2], IoResult::ended())) << non_blocking;
    EXPECT_TRUE(same(results[3], IoResult::ended())) << non_blocking;
    ::close(pipe.read_end);
  }
}

// A write hands back once every byte is accepted; a write to a pipe without a reader fails.
TEST(StreamThread, WritesAllOrFail) {
  ::signal(SIGPIPE, SIG_IGN);  // as the relay has it: the write fails with EPIPE instead
  boost::asio::io_context& loop = new_loop();
  Pipe pipe;
  Stream stream(loop, pipe.write_end, StreamThread::Call::write_all);
  const std::string bytes(100000, 'x');  // more than a pipe holds: written in parts
  stream.thread->start(std::span<const char>(bytes));
  std::string got;
  char buffer[4096];
  while (got.size() < bytes.size()) {
    const ssize_t n = ::read(pipe.read_end, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(loop.run_one(), 1u);
  EXPECT_EQ(got, bytes);
  ::close(pipe.read_end);
  stream.thread->start(std::span<const char>(bytes));
  EXPECT_EQ(loop.run_one(), 1u);
  const std::vector<IoResult>& results = stream.recorder->results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(same(results[0], IoResult::moved(bytes.size())));
  EXPECT_TRUE(same(results[1], IoResult::failed()));
}

// Once its calls are done, a stream thread still counts as the loop's work: the loop does not
// run out of work (run() would wait), and ends only when it is stopped. A loop without one
// runs out at once.
TEST(StreamThread, ALoopWhoseCallsAreDoneRunsUntilStopped) {
  boost::asio::io_context& loop = new_loop();
  Pipe pipe;
  Stream stream(loop, pipe.read_end, StreamThread::Call::read);
  std::vector<char> area(16);
  ASSERT_EQ(::write(pipe.write_end, "x", 1), 1);
  stream.thread->start(std::span<char>(area));
  EXPECT_EQ(loop.run_one(), 1u);
  ASSERT_EQ(stream.recorder->results.size(), 1u);
  EXPECT_EQ(loop.poll(), 0u);
  EXPECT_FALSE(loop.stopped());
  loop.stop();
  EXPECT_EQ(loop.run(), 0u);  // returns at once
  EXPECT_TRUE(loop.stopped());

  boost::asio::io_context idle(1);
  EXPECT_EQ(idle.poll(), 0u);
  EXPECT_TRUE(idle.stopped());
}

// A second call while one is outstanding is a fault of the caller: it ends the process.
TEST(StreamThreadDeathTest, ASecondCallWhileOneIsOutstandingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        boost::asio::io_context& loop = new_loop();
        Pipe pipe;  // stays empty: the first read waits
        Stream stream(loop, pipe.read_end, StreamThread::Call::read);
        std::vector<char> area(16);
        stream.thread->start(std::span<char>(area));
        stream.thread->start(std::span<char>(area));
      },
      "");
}

}  // namespace
}  // namespace halvora
