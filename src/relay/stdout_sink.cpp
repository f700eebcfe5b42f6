#include "relay/stdout_sink.h"

#include <unistd.h>

#include <boost/asio/async_result.hpp>

namespace halvora {

namespace asio = boost::asio;

StdoutSink::StdoutSink(asio::io_context& loop, TurnGate& gate)
    : gate_(gate), writer_(loop, STDOUT_FILENO, StreamThread::Call::write_all, *this) {}

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, bytes](Resume handler) {
        waiting_.emplace(std::move(handler));
        writer_.start(bytes);
      },
      asio::use_awaitable);
}

void StdoutSink::stream_done(std::ptrdiff_t result) {
  Resume resume = std::move(*waiting_);
  waiting_.reset();
  gate_.pass([resume = std::move(resume), ok = result == 0]() mutable { std::move(resume)(ok); });
}

}  // namespace halvora
