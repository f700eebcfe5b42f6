#include "relay/hub_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

namespace asio = boost::asio;

// Asio tries the send or receive at once and waits for readiness only on would-block, which
// it then retries by itself. On Linux it sends with MSG_NOSIGNAL; where SO_NOSIGPIPE exists,
// connect_hub has set it.

asio::awaitable<bool> write_line(HubSocket& socket, std::string_view line, Turns& turns) {
  while (!line.empty()) {
    auto [error, sent] = co_await socket.async_write_some(
        asio::buffer(line.data(), line.size()), asio::as_tuple(asio::use_awaitable));
    if (turns.deciding()) co_await turns.wait_turn(Direction::browser_to_hub);
    if (error || sent == 0) co_return false;
    line.remove_prefix(sent);
  }
  co_return true;
}

asio::awaitable<std::ptrdiff_t> read_chunk(HubSocket& socket, std::span<char> area,
                                           Turns& turns) {
  auto [error, received] = co_await socket.async_read_some(
      asio::buffer(area.data(), area.size()), asio::as_tuple(asio::use_awaitable));
  if (turns.deciding()) co_await turns.wait_turn(Direction::hub_to_browser);
  if (error == asio::error::eof) co_return 0;
  if (error) co_return -1;
  co_return static_cast<std::ptrdiff_t>(received);
}

}  // namespace halvora
