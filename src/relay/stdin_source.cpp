#include "relay/stdin_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>

#include "frames/limits.h"

namespace halvora {

namespace asio = boost::asio;

StdinSource::StdinSource(asio::io_context& loop, TurnGate& gate)
    : gate_(gate),
      block_(new char[BROWSER_READ_BLOCK]),
      reader_(loop, STDIN_FILENO, StreamThread::Call::read, *this) {}

void StdinSource::read_ahead() {
  in_flight_ = true;
  reader_.start(std::span<char>(block_.get(), BROWSER_READ_BLOCK));
}

void StdinSource::read_first() {
  if (!in_flight_ && !last_ && begin_ == end_) read_ahead();
}

void StdinSource::stream_done(IoResult result) {
  in_flight_ = false;
  if (result.done()) {
    begin_ = 0;
    end_ = result.count;
  } else {
    last_ = result;
  }
  if (waiting_.held()) gate_.pass([this] { waiting_.resume(); });
}

asio::awaitable<IoResult> StdinSource::read_some(std::span<char> into) {
  if (begin_ == end_) {
    if (!in_flight_ && !last_) read_ahead();
    if (in_flight_) {
      // Resumed by the read's completion, through the gate. Awaited as it stands, not through
      // a coroutine of its own.
      co_await asio::async_initiate<const asio::deferred_t&, void()>(
          [this](auto handler) { waiting_.hold(std::move(handler)); }, asio::deferred);
    }
    if (begin_ == end_) co_return *last_;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), block_.get() + begin_, n);
  begin_ += n;
  // The block is handed out: read the next one while its frames are handled.
  if (begin_ == end_ && !last_) read_ahead();
  co_return IoResult::moved(n);
}

}  // namespace halvora
