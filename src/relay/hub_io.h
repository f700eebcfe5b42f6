// Reads and writes on the connected hub socket. Neither ever blocks the loop thread: a call
// that would block waits for the loop's readiness report instead, and passes its direction's
// gate once woken.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "endpoint/connect.h"
#include "relay/turn_gate.h"

namespace halvora {

// Lets the calls below return would-block instead of waiting inside the call.
void make_non_blocking(HubSocket& socket);

// Hands the socket what it takes of `line` now, without waiting: the count of bytes taken
// (0 when it would block), or -1 on an error, including the socket accepting zero bytes.
std::ptrdiff_t send_now(HubSocket& socket, std::string_view line);

// Hands every byte of `line` (a message text and its line feed) to the socket. False on any
// error.
boost::asio::awaitable<bool> write_line(HubSocket& socket, std::string_view line, TurnGate& gate);

// What receive_now yields when nothing has arrived yet.
inline constexpr std::ptrdiff_t WOULD_BLOCK = -2;

// One receive into `area`, without waiting: the count, 0 when the hub closed its side, -1 on an
// error, or WOULD_BLOCK.
std::ptrdiff_t receive_now(HubSocket& socket, std::span<char> area);

// Waits until the loop reports the socket readable, then passes the direction's gate; false
// when the wait failed.
boost::asio::awaitable<bool> wait_readable(HubSocket& socket, TurnGate& gate);

}  // namespace halvora
