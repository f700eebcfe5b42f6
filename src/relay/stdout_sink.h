// Standard output as the browser writer's sink: each write runs on the writer thread, and its
// completion resumes the direction through its gate.
#pragma once

#include <span>

#include <boost/asio/awaitable.hpp>

#include "frames/browser_frames.h"
#include "relay/stdio_pool.h"
#include "relay/turn_gate.h"

namespace halvora {

class StdoutSink final : public ByteSink {
 public:
  StdoutSink(StdioPool& pool, TurnGate& gate) : pool_(pool), gate_(gate) {}
  boost::asio::awaitable<bool> write_all(std::span<const char> bytes) override;

 private:
  StdioPool& pool_;
  TurnGate& gate_;
};

}  // namespace halvora
