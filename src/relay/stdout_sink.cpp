#include "relay/stdout_sink.h"

#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvora {

namespace asio = boost::asio;

asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, bytes](auto handler) {
        pool_.start_write(STDOUT_FILENO, bytes,
                          [this, handler = std::move(handler)](bool ok) mutable {
                            gate_.pass([handler = std::move(handler), ok]() mutable {
                              std::move(handler)(ok);
                            });
                          });
      },
      asio::use_awaitable);
}

}  // namespace halvora
