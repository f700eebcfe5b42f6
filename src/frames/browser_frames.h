// Browser frames: a 4-byte length in native byte order, then that many bytes of JSON text.
// The frame logic runs over a small byte-source and byte-sink seam so that it can be driven by
// buffers and pipes in tests and by blocking standard-stream calls off the loop thread in the
// relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frames/io_result.h"

namespace halvora {

// Where frames are read from. `read_some` yields the bytes read into `into` (done, at least 1),
// the end of input, or an input error; it waits rather than answer that it would block.
class ByteSource {
 public:
  // A call back without a coroutine: `call(context)`.
  struct ReadyCall {
    void (*call)(void*) = nullptr;
    void* context = nullptr;
  };

  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<IoResult> read_some(std::span<char> into) = 0;

  // read_some without waiting: what the source holds already (or its end, or its error), or
  // nothing when it must wait first. A source that holds nothing of its own says nothing.
  virtual std::optional<IoResult> read_now(std::span<char>) { return std::nullopt; }

  // After read_now said nothing: has the source make `ready` once read_now has an answer, on
  // the thread that reads from it, never from inside this call; false when the source cannot,
  // and then read_some waits.
  virtual bool when_ready(ReadyCall) { return false; }
};

// Where frames are written to. `write_all` writes every byte, then flushes; false on an error.
class ByteSink {
 public:
  // A call back without a coroutine, with the outcome of the write: `call(context, ok)`.
  struct WrittenCall {
    void (*call)(void*, bool) = nullptr;
    void* context = nullptr;
  };

  virtual ~ByteSink() = default;
  virtual boost::asio::awaitable<bool> write_all(std::span<const char> bytes) = 0;

  // write_all without a coroutine: starts writing every byte of `bytes` (which stay untouched
  // until then) and makes `written` once they are written and flushed, or have failed, on the
  // thread that writes to the sink, never from inside this call; false, with nothing started,
  // when the sink cannot, and then write_all writes.
  virtual bool start_write(std::span<const char>, WrittenCall) { return false; }
};

enum class FrameRead : std::uint8_t { payload, end_of_input, input_error, length_violation };
enum class FrameWrite : std::uint8_t { done, length_violation, output_error };

// The standard-input side: reads ahead from its source in blocks of up to BROWSER_READ_BLOCK
// bytes and consumes exactly one frame per read_frame call.
class BrowserReader {
 public:
  explicit BrowserReader(ByteSource& source);

  // On FrameRead::payload, `payload` views the frame's bytes; the view is valid until the
  // next call.
  boost::asio::awaitable<FrameRead> read_frame(std::string_view& payload);

  // read_frame without waiting: the next frame when it is buffered whole, or a length
  // violation when its buffered prefix shows one; nothing when more must be read first, and
  // then read_frame reads it. Most frames of a stream are buffered already, and a coroutine
  // call costs about as much as the rest of taking one.
  std::optional<FrameRead> take_buffered(std::string_view& payload);

  // take_buffered, reading from the source as long as it answers without waiting; nothing when
  // the source must be waited for: then when_ready, or read_frame, goes on.
  std::optional<FrameRead> take_ready(std::string_view& payload);

  // The source's when_ready: `ready` once take_ready can go on; false when the source cannot
  // say, and read_frame waits for it instead.
  bool when_ready(ByteSource::ReadyCall ready) { return source_.when_ready(ready); }

 private:
  // Makes room for `want` unconsumed bytes behind the buffered ones, moving those to the front
  // if need be.
  void make_room(std::size_t want);

  // The room behind the buffered bytes, made large enough for the next frame or its prefix.
  std::span<char> room_for_next();

  ByteSource& source_;
  // Left uninitialised: a page of it becomes resident only once input reaches it.
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last buffered byte
};

// The standard-output side: one buffer per frame, written whole and flushed.
class BrowserWriter {
 public:
  explicit BrowserWriter(ByteSink& sink);

  boost::asio::awaitable<FrameWrite> write_frame(std::string_view text);

  enum class Start : std::uint8_t { started, length_violation, not_started };
  // write_frame without a coroutine: once started, the sink's start_write makes `written`.
  // Not started when the sink cannot start a write: then write_frame writes the frame.
  Start start_frame(std::string_view text, ByteSink::WrittenCall written);

 private:
  // The frame of `text` in frame_; false when it is too long to frame.
  bool frame_up(std::string_view text);

  ByteSink& sink_;
  std::string frame_;  // reused between frames
};

}  // namespace halvora
