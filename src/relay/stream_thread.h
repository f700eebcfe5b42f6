// The blocking calls on one standard stream, run on a thread of its own while the loop thread
// goes on: one thread reads standard input, another writes standard output, so a read that
// blocks never holds up a write. Each stream has a single user, so at most one call per stream
// is outstanding and the thread needs no queue: it sleeps until the loop thread hands it a
// call, and hands the result back with one completion posted to the loop.
#pragma once

#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "frames/io_result.h"

namespace halvora {

// What runs on the loop thread once a stream call has returned.
class StreamDone {
 public:
  virtual void stream_done(IoResult result) = 0;

 protected:
  ~StreamDone() = default;
};

class StreamThread {
 public:
  enum class Call : std::uint8_t {
    read,       // one read: done with the count, end, or error
    write_all,  // writes until every byte is accepted: done with the count, or error
  };

  // Starts the thread, which sleeps until the first call: every thread of the relay exists
  // before it confines itself, after which no thread can be started. A thread that cannot
  // start throws std::system_error. Its state and thread live for the rest of the process, and
  // use `loop` and `done` to the last: both must live as long (the relay never destroys any of
  // them).
  StreamThread(boost::asio::io_context& loop, int fd, Call call, StreamDone& done);
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  // Starts the call on `into` (a read) or `bytes` (a write), which the loop leaves alone until
  // `done` has run; called on the loop thread. A call may be started only when none is
  // outstanding: from `done` of the last one at the earliest. Starting one while another is
  // outstanding ends the process (std::terminate).
  //
  // From its construction on, the object counts as the loop's work: the loop's run() does not
  // return for want of work while it exists, even when no call is outstanding, only when the
  // loop is stopped.
  void start(std::span<char> into);
  void start(std::span<const char> bytes);

 private:
  struct State;
  State& state_;  // lives as long as the thread may use it: for the life of the process
};

}  // namespace halvora
