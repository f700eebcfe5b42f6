#include "relay/hub_io.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>

namespace halvora {

namespace asio = boost::asio;

// The socket is non-blocking, so each call tries the send or receive at once and waits for the
// loop's readiness report only when the call would block; a send then tries again, a receive
// is made by the loop. Asio sends with
// MSG_NOSIGNAL where the platform has it; where SO_NOSIGPIPE exists, connect_hub has set it.

namespace {

// Waits until the loop reports the socket ready for `readiness`, then passes the direction's
// gate; false when the wait failed.
auto await_readiness(HubSocket& socket, HubSocket::wait_type readiness, TurnGate& gate) {
  return asio::async_initiate<const asio::deferred_t&, void(bool)>(
      [&socket, readiness, &gate](auto handler) {
        socket.async_wait(readiness, [&gate, handler = std::move(handler)](
                                         const boost::system::error_code& error) mutable {
          gate.pass([handler = std::move(handler), ok = !error]() mutable {
            std::move(handler)(ok);
          });
        });
      },
      asio::deferred);
}

}  // namespace

void make_non_blocking(HubSocket& socket) {
  boost::system::error_code ignored;  // the descriptor is non-blocking already
  socket.non_blocking(true, ignored);
}

IoResult send_now(HubSocket& socket, std::string_view line) {
  boost::system::error_code error;
  const std::size_t sent = socket.write_some(asio::buffer(line.data(), line.size()), error);
  if (error == asio::error::would_block) return IoResult::would_block();
  if (error || sent == 0) return IoResult::failed();
  return IoResult::moved(sent);
}

asio::awaitable<bool> write_line(HubSocket& socket, std::string_view line, TurnGate& gate) {
  while (!line.empty()) {
    const IoResult sent = send_now(socket, line);
    if (sent.done()) {
      line.remove_prefix(sent.count);
    } else if (sent.status == IoStatus::error ||
               !co_await await_readiness(socket, HubSocket::wait_write, gate)) {
      co_return false;
    }
  }
  co_return true;
}

IoResult received_result(const boost::system::error_code& error, std::size_t count) {
  if (error == asio::error::eof) return IoResult::ended();
  if (error || count == 0) return IoResult::failed();
  return IoResult::moved(count);
}

}  // namespace halvora
