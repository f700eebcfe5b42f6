#include "frames/browser_frames.h"
#include "frames/limits.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace halvora {
namespace {

namespace asio = boost::asio;

// An exception from the task is rethrown in the completion handler and leaves through loop.run(),
// so the result is read only after a normal finish. The sources and sink here complete without
// waiting for outside events, so run() does not hang.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context loop;
  std::optional<T> result;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    result = value;
  });
  loop.run();
  return *result;
}

// Hands out its bytes in the given chunk sizes, then end of input (or an error). One that
// calls back answers read_now only after a call back, as a source that reads ahead does when
// each chunk must be waited for; `ready` is its call back, which the test makes itself.
class ChunkSource final : public ByteSource {
 public:
  ChunkSource(std::string bytes, std::size_t chunk, bool fail_at_end = false,
              bool calls_back = false)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end),
        calls_back_(calls_back) {}
  asio::awaitable<IoResult> read_some(std::span<char> into) override { co_return next(into); }
  std::optional<IoResult> read_now(std::span<char> into) override {
    if (!calls_back_ || ready.call != nullptr || !called_back_) return std::nullopt;
    called_back_ = false;
    return next(into);
  }
  bool when_ready(ReadyCall call) override {
    if (!calls_back_) return false;
    EXPECT_EQ(ready.call, nullptr) << "two waits at once";
    ready = call;
    return true;
  }
  // Makes the call back the reader asked for.
  void call_back() {
    ASSERT_NE(ready.call, nullptr);
    called_back_ = true;
    const ReadyCall call = std::exchange(ready, ReadyCall{});
    call.call(call.context);
  }
  ReadyCall ready;

 private:
  IoResult next(std::span<char> into) {
    if (offset_ == bytes_.size()) return fail_at_end_ ? IoResult::failed() : IoResult::ended();
    const std::size_t n = std::min({chunk_, into.size(), bytes_.size() - offset_});
    std::memcpy(into.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return IoResult::moved(n);
  }

  std::string bytes_;
  std::size_t chunk_;
  bool fail_at_end_;
  bool calls_back_;
  bool called_back_ = false;
  std::size_t offset_ = 0;
};

class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(int fd) : fd_(fd) {}
  asio::awaitable<IoResult> read_some(std::span<char> into) override {
    // This read blocks the thread, so the data must already be in the pipe or its write end
    // closed. The descriptor stays the test's to close.
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n > 0) co_return IoResult::moved(static_cast<std::size_t>(n));
    co_return n == 0 ? IoResult::ended() : IoResult::failed();
  }

 private:
  int fd_;
};

// One that starts writes keeps the call back of the write it started in `started`, which
// the test makes itself.
class StringSink final : public ByteSink {
 public:
  explicit StringSink(bool fail = false, bool starts = false) : fail_(fail), starts_(starts) {}
  asio::awaitable<bool> write_all(std::span<const char> bytes) override { co_return write(bytes); }
  bool start_write(std::span<const char> bytes, WrittenCall call) override {
    if (!starts_) return false;
    EXPECT_EQ(started.call, nullptr) << "two writes at once";
    started = call;
    ok_ = write(bytes);
    return true;
  }
  // Makes the call back of the write started last.
  void call_back() {
    ASSERT_NE(started.call, nullptr);
    const WrittenCall call = std::exchange(started, WrittenCall{});
    call.call(call.context, ok_);
  }
  std::string written;
  int writes = 0;
  WrittenCall started;

 private:
  bool write(std::span<const char> bytes) {
    if (fail_) return false;
    written.append(bytes.data(), bytes.size());
    ++writes;
    return true;
  }

  bool fail_;
  bool starts_;
  bool ok_ = false;
};

// Copies the length in the machine's own byte order, which matches the little-endian literals
// below on a little-endian machine. The value is not checked, so tests can also declare bad
// lengths such as 0.
std::string prefix(std::uint32_t length) {
  std::string p(4, '\0');
  std::memcpy(p.data(), &length, 4);
  return p;
}

std::string frame(const std::string& payload) { return prefix(payload.size()) + payload; }

struct ReadOutcome {
  std::vector<std::string> payloads;
  FrameRead last;
};

enum class Taking { read_frame, buffered_first, ready_first };

// Frames read with read_frame, or as the relay reads: a frame already buffered (or, with
// ready_first, one the source holds) is taken without waiting, and only the others are read;
// with ready_first, as long as the source calls back, its call backs stand for the waits.
ReadOutcome read_all(ByteSource& source, Taking taking = Taking::read_frame) {
  BrowserReader reader(source);
  ReadOutcome outcome;
  bool waiting = false;
  const ByteSource::ReadyCall ready{[](void* flag) { *static_cast<bool*>(flag) = false; },
                                    &waiting};
  for (;;) {
    std::string_view payload;
    std::optional<FrameRead> taken;
    if (taking == Taking::buffered_first) taken = reader.take_buffered(payload);
    if (taking == Taking::ready_first) {
      taken = reader.take_ready(payload);
      while (!taken && reader.when_ready(ready)) {
        waiting = true;
        static_cast<ChunkSource&>(source).call_back();
        EXPECT_FALSE(waiting);
        taken = reader.take_ready(payload);
      }
    }
    outcome.last = taken ? *taken : run_sync(reader.read_frame(payload));
    if (outcome.last != FrameRead::payload) return outcome;
    outcome.payloads.emplace_back(payload);
  }
}

TEST(BrowserFrames, ReadsFramesAndReportsHowInputEnded) {
  const std::string full(4096, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> payloads;
    FrameRead last;
  } cases[] = {
      {"largest frame", std::string("\x00\x10\x00\x00", 4) + full, {full}, FrameRead::end_of_input},
      {"4097 declared", std::string("\x01\x10\x00\x00", 4) + full + "x", {}, FrameRead::length_violation},
      {"zero declared", std::string(4, '\0') + "{}", {}, FrameRead::length_violation},
      {"big-endian 5", std::string("\x00\x00\x00\x05", 4) + "{}{}{", {}, FrameRead::length_violation},
      {"end inside prefix", std::string("\x05\x00\x00", 3), {}, FrameRead::end_of_input},
      {"end inside payload", prefix(20) + "0123456789", {}, FrameRead::end_of_input},
      {"two frames back to back", frame("{\"a\":1}") + frame("[2]"), {"{\"a\":1}", "[2]"},
       FrameRead::end_of_input},
      {"bytes passed unchanged", frame("\xFF\xFEnot json"), {"\xFF\xFEnot json"},
       FrameRead::end_of_input},
      {"valid frame then a bad one", frame("{}") + prefix(0), {"{}"}, FrameRead::length_violation},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{100000}}) {
      for (const Taking taking :
           {Taking::read_frame, Taking::buffered_first, Taking::ready_first}) {
        // Taken as they are ready from a source that calls back, and from one that cannot.
        for (const bool calls_back : {false, true}) {
          if (calls_back && taking != Taking::ready_first) continue;
          ChunkSource source(c.input, chunk, false, calls_back);
          const ReadOutcome outcome = read_all(source, taking);
          const std::string how = std::string(c.name) + " in chunks of " + std::to_string(chunk) +
                                  ", taking " + std::to_string(static_cast<int>(taking)) +
                                  (calls_back ? ", calling back" : "");
          EXPECT_EQ(outcome.payloads, c.payloads) << how;
          EXPECT_EQ(outcome.last, c.last) << how;
        }
      }
    }
  }
}

TEST(BrowserFrames, ReadErrorAnywhereIsAnInputError) {
  for (const std::string& input : {std::string(), std::string("\x05\x00", 2), prefix(5) + "ab"}) {
    ChunkSource source(input, 2, /*fail_at_end=*/true);
    EXPECT_EQ(read_all(source).last, FrameRead::input_error);
    ChunkSource calling_back(input, 2, /*fail_at_end=*/true, /*calls_back=*/true);
    EXPECT_EQ(read_all(calling_back, Taking::ready_first).last, FrameRead::input_error);
  }
}

// Frames of many sizes arriving over several blocks are consumed exactly, across every
// read-ahead boundary. A thread writes the burst, more than a pipe holds; once the reader is done
// its end closes, so a writer left behind by a failed read ends with EPIPE instead of blocking.
TEST(BrowserFrames, LongBurstThroughASocketKeepsEveryFrame) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 0; burst.size() <= BROWSER_READ_BLOCK * 3; ++i) {
    expected.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" +
                       std::string(i % 50 * 70, 'p') + "\"}");
    burst += frame(expected.back());
  }
  std::thread writer([&burst, fd = fds[1]] {
    for (std::size_t sent = 0; sent < burst.size();) {
      const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  PipeSource source(fds[0]);
  const ReadOutcome outcome = read_all(source);
  ::close(fds[0]);
  writer.join();
  EXPECT_EQ(outcome.payloads, expected);
  EXPECT_EQ(outcome.last, FrameRead::end_of_input);
}

TEST(BrowserFrames, WritesOneBufferPerFrame) {
  const std::string text27 = R"({"v":3,"t":"x","a":"bcdef"})";
  ASSERT_EQ(text27.size(), 27u);
  StringSink sink;
  BrowserWriter writer(sink);
  EXPECT_EQ(run_sync(writer.write_frame(text27)), FrameWrite::done);
  EXPECT_EQ(sink.written, std::string("\x1B\x00\x00\x00", 4) + text27);
  EXPECT_EQ(sink.writes, 1);

  const std::string largest(4096, 'y');
  EXPECT_EQ(run_sync(writer.write_frame(largest)), FrameWrite::done);
  // The first frame took 4 + 27 = 31 bytes, so the second starts there.
  EXPECT_EQ(sink.written.substr(31), std::string("\x00\x10\x00\x00", 4) + largest);
  EXPECT_EQ(sink.writes, 2);

  EXPECT_EQ(run_sync(writer.write_frame(largest + "y")), FrameWrite::length_violation);
  EXPECT_EQ(sink.writes, 2);  // not even the prefix
}

TEST(BrowserFrames, SinkErrorIsAnOutputError) {
  StringSink sink(/*fail=*/true);
  BrowserWriter writer(sink);
  EXPECT_EQ(run_sync(writer.write_frame("{}")), FrameWrite::output_error);
}

// A frame started on a sink that starts writes: the same one buffer, its outcome handed to the
// call back; one too long is never started, and a sink that cannot start one gets nothing.
TEST(BrowserFrames, StartedFramesAreTheFramesWritten) {
  for (const bool fail : {false, true}) {
    StringSink sink(fail, /*starts=*/true);
    BrowserWriter writer(sink);
    std::optional<bool> outcome;
    const ByteSink::WrittenCall written{
        [](void* into, bool ok) { *static_cast<std::optional<bool>*>(into) = ok; }, &outcome};
    const std::string text27 = R"({"v":3,"t":"x","a":"bcdef"})";
    ASSERT_EQ(writer.start_frame(text27, written), BrowserWriter::Start::started);
    EXPECT_FALSE(outcome.has_value()) << "made from inside the start";
    sink.call_back();
    EXPECT_EQ(outcome, std::optional<bool>(!fail));
    EXPECT_EQ(sink.written, fail ? "" : std::string("\x1B\x00\x00\x00", 4) + text27);

    const std::string largest(4096, 'y');
    ASSERT_EQ(writer.start_frame(largest, written), BrowserWriter::Start::started);
    sink.call_back();
    EXPECT_EQ(sink.writes, fail ? 0 : 2);
    EXPECT_EQ(writer.start_frame(largest + "y", written), BrowserWriter::Start::length_violation);
    EXPECT_EQ(sink.started.call, nullptr);
    EXPECT_EQ(sink.writes, fail ? 0 : 2);
  }
  StringSink cannot_start;
  BrowserWriter writer(cannot_start);
  EXPECT_EQ(writer.start_frame("{}", {}), BrowserWriter::Start::not_started);
  EXPECT_EQ(cannot_start.writes, 0);
  EXPECT_EQ(run_sync(writer.write_frame("{}")), FrameWrite::done);
  EXPECT_EQ(cannot_start.written, std::string("\x02\x00\x00\x00{}", 6));
}

}  // namespace
}  // namespace halvora
