// Standard output as the browser writer's sink: each write runs on the writer thread, and its
// completion resumes the direction through its gate.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frames/browser_frames.h"
#include "relay/stream_thread.h"
#include "relay/turn_gate.h"

namespace halvora {

class StdoutSink final : public ByteSink, private StreamDone {
 public:
  StdoutSink(boost::asio::io_context& loop, TurnGate& gate);
  boost::asio::awaitable<bool> write_all(std::span<const char> bytes) override;

 private:
  void stream_done(IoResult result) override;

  using Resume =
      boost::asio::async_result<boost::asio::use_awaitable_t<>, void(bool)>::handler_type;

  TurnGate& gate_;
  StreamThread writer_;
  std::optional<Resume> waiting_;  // the direction, until its write has returned
};

}  // namespace halvora
