#include "relay/stdout_sink.h"

#include <unistd.h>

#include <exception>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/deferred.hpp>

namespace halvora {

namespace asio = boost::asio;

StdoutSink::StdoutSink(asio::io_context& loop, TurnGate& gate)
    : gate_(gate), writer_(loop, STDOUT_FILENO, StreamThread::Call::write_all, *this) {}

bool StdoutSink::start_write(std::span<const char> bytes, WrittenCall written) {
  // Two writes at once: a fault of the caller.
  if (written_.call != nullptr) std::terminate();
  written_ = written;
  writer_.start(bytes);
  return true;
}

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  // Handed to the writer thread before the coroutine suspends, not inside the wait's
  // initiation. The completion cannot run before the wait below has been set up: it is posted
  // to this very thread.
  const WrittenCall resume{
      [](void* waiting, bool ok) { static_cast<HeldResume<bool>*>(waiting)->resume(ok); },
      &waiting_};
  start_write(bytes, resume);
  co_return co_await asio::async_initiate<const asio::deferred_t&, void(bool)>(
      [this](auto handler) { waiting_.hold(std::move(handler)); }, asio::deferred);
}

void StdoutSink::stream_done(IoResult result) {
  gate_.pass([this, ok = result.done()] {
    // Free again before the call: the direction may write once more from inside it.
    const WrittenCall written = std::exchange(written_, WrittenCall{});
    written.call(written.context, ok);
  });
}

}  // namespace halvora
