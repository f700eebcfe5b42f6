#include "relay/stdout_sink.h"

#include <unistd.h>

namespace halvora {

boost::asio::awaitable<bool> StdoutSink::write_all(std::span<const char> bytes) {
  const bool ok = co_await pool_.write_all(STDOUT_FILENO, bytes);
  co_await gate_.wait_if_deciding();
  co_return ok;
}

}  // namespace halvora
