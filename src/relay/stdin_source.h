// Standard input as the browser reader's source. It reads ahead: as soon as one block has been
// handed out, the next is read on the reader thread while the loop handles the frames of the
// first, so a steady stream of frames never waits for a hand-off.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "frames/browser_frames.h"
#include "frames/io_result.h"
#include "relay/held_resume.h"
#include "relay/stream_thread.h"
#include "relay/turn_gate.h"

namespace halvora {

class StdinSource final : public ByteSource, private StreamDone {
 public:
  StdinSource(boost::asio::io_context& loop, TurnGate& gate);
  boost::asio::awaitable<IoResult> read_some(std::span<char> into) override;
  std::optional<IoResult> read_now(std::span<char> into) override;
  // Made through the gate, once the block being read has come back.
  bool when_ready(ReadyCall ready) override;

 private:
  void read_ahead();
  void stream_done(IoResult result) override;

  TurnGate& gate_;
  std::unique_ptr<char[]> block_;  // uninitialised: resident only as far as input fills it
  StreamThread reader_;
  std::size_t begin_ = 0;       // the bytes of block_ not yet handed out
  std::size_t end_ = 0;
  bool in_flight_ = false;      // the reader thread is filling block_
  // The read that ended input (end) or failed (error); nothing while input goes on.
  std::optional<IoResult> last_;
  ReadyCall ready_;        // the direction's call back, while it waits for the block being read
  HeldResume<> waiting_;  // read_some, while it waits for the block being read
};

}  // namespace halvora
