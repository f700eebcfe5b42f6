// Opening the Unix-domain stream connection to the hub.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace halvora {

using HubSocket = boost::asio::local::stream_protocol::socket;

// Connects a non-blocking socket to `path` on the current coroutine's executor, waiting without
// a time limit for the attempt to complete. Nothing on any failure.
boost::asio::awaitable<std::optional<HubSocket>> connect_hub(std::string_view path);

}  // namespace halvora
