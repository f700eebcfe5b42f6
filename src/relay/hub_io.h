// Reads and writes on the connected hub socket. Both wait for readiness on the loop thread and
// never block it; every completed wait then waits for its direction's turn.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "endpoint/connect.h"
#include "relay/turns.h"

namespace halvora {

// Hands every byte of `line` (a message text and its line feed) to the socket. False on any
// error, including the socket accepting zero bytes.
boost::asio::awaitable<bool> write_line(HubSocket& socket, std::string_view line, Turns& turns);

// One receive into `area`: the count, 0 when the hub closed its side, -1 on an error.
boost::asio::awaitable<std::ptrdiff_t> read_chunk(HubSocket& socket, std::span<char> area,
                                                  Turns& turns);

}  // namespace halvora
