#include "relay/stdout_sink.h"

#include <unistd.h>

#include <boost/asio/async_result.hpp>

namespace halvora {

namespace asio = boost::asio;

StdoutSink::StdoutSink(asio::io_context& loop, TurnGate& gate)
    : gate_(gate), writer_(loop, STDOUT_FILENO, StreamThread::Call::write_all, *this) {}

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  // Handed to the writer thread before the direction suspends, in the direction's own code, not
  // inside the wait's initiation. The completion cannot run before the wait below has been set
  // up: it is posted to this very thread.
  writer_.start(bytes);
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this](Resume handler) { waiting_.emplace(std::move(handler)); }, asio::use_awaitable);
}

void StdoutSink::stream_done(IoResult result) {
  Resume resume = std::move(*waiting_);
  waiting_.reset();
  gate_.pass([resume = std::move(resume), ok = result.done()]() mutable { std::move(resume)(ok); });
}

}  // namespace halvora
