#include "relay/stdin_source.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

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

void StdinSource::stream_done(IoResult result) {
  in_flight_ = false;
  if (result.done()) {
    begin_ = 0;
    end_ = result.count;
  } else {
    last_ = result;
  }
  if (ready_.call == nullptr) return;
  gate_.pass([this] {
    // Free again before the call: the direction may wait once more from inside it.
    const ReadyCall ready = std::exchange(ready_, ReadyCall{});
    ready.call(ready.context);
  });
}

std::optional<IoResult> StdinSource::read_now(std::span<char> into) {
  if (begin_ == end_) {
    if (last_) return *last_;
    if (!in_flight_) read_ahead();
    return std::nullopt;
  }
  const std::size_t n = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), block_.get() + begin_, n);
  begin_ += n;
  // The block is handed out: read the next one while its frames are handled.
  if (begin_ == end_ && !last_) read_ahead();
  return IoResult::moved(n);
}

bool StdinSource::when_ready(ReadyCall ready) {
  // Two waits at once: a fault of the caller.
  if (ready_.call != nullptr) std::terminate();
  ready_ = ready;
  return true;
}

asio::awaitable<IoResult> StdinSource::read_some(std::span<char> into) {
  for (;;) {
    if (const std::optional<IoResult> read = read_now(into)) co_return *read;
    when_ready({[](void* waiting) { static_cast<HeldResume<>*>(waiting)->resume(); }, &waiting_});
    // Resumed by the read's completion, through the gate. Awaited as it stands, not through a
    // coroutine of its own.
    co_await asio::async_initiate<const asio::deferred_t&, void()>(
        [this](auto handler) { waiting_.hold(std::move(handler)); }, asio::deferred);
  }
}

}  // namespace halvora
