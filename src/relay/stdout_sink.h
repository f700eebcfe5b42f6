// Standard output as the browser writer's sink: each write runs on the writer thread, and its
// completion resumes the direction through its gate.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "frames/browser_frames.h"
#include "relay/held_resume.h"
#include "relay/stream_thread.h"
#include "relay/turn_gate.h"

namespace halvora {

class StdoutSink final : public ByteSink, private StreamDone {
 public:
  StdoutSink(boost::asio::io_context& loop, TurnGate& gate);
  boost::asio::awaitable<bool> write_all(std::span<const char> bytes) override;
  // Made through the gate, once the writer thread's write has returned.
  bool start_write(std::span<const char> bytes, WrittenCall written) override;

 private:
  void stream_done(IoResult result) override;

  TurnGate& gate_;
  StreamThread writer_;
  WrittenCall written_;        // the direction's call back, until its write has returned
  HeldResume<bool> waiting_;  // write_all, until its write has returned
};

}  // namespace halvora
