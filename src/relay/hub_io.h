// Reads and writes on the connected hub socket. None ever blocks the loop thread: a call that
// would block waits for the loop's readiness report instead, and passes its direction's gate
// once woken.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>

#include "endpoint/connect.h"
#include "frames/io_result.h"
#include "relay/turn_gate.h"

namespace halvora {

// Lets the calls below return would-block instead of waiting inside the call.
void make_non_blocking(HubSocket& socket);

// Hands the socket what it takes of `line` now, without waiting: done with the count taken,
// would_block, or error (the socket accepting zero bytes included).
IoResult send_now(HubSocket& socket, std::string_view line);

// Hands every byte of `line` (a message text and its line feed) to the socket. False on any
// error.
boost::asio::awaitable<bool> write_line(HubSocket& socket, std::string_view line, TurnGate& gate);

// What one receive gave: done with the count, end when the hub closed its side, or error.
IoResult received_result(const boost::system::error_code& error, std::size_t count);

// One receive into `area`: tried at once, and only when nothing has arrived yet made once the
// loop reports the socket readable; its result then passes the direction's gate. A coroutine
// awaits it as it stands: the receive makes no coroutine of its own. The try costs the system
// call that a wait for readiness would make to arm itself, and no wait is armed when something
// has arrived.
inline auto receive(HubSocket& socket, std::span<char> area, TurnGate& gate) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, void(IoResult)>(
      [&socket, area, &gate](auto handler) {
        socket.async_receive(
            boost::asio::mutable_buffer(area.data(), area.size()),
            [&gate, handler = std::move(handler)](const boost::system::error_code& error,
                                                  std::size_t count) mutable {
              gate.pass([handler = std::move(handler),
                         result = received_result(error, count)]() mutable {
                std::move(handler)(result);
              });
            });
      },
      boost::asio::deferred);
}

}  // namespace halvora
