// The process entry and the relay run.
#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy; the C libraries of the other systems declare it in unistd.h
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "endpoint/checks.h"
#include "endpoint/connect.h"
#include "frames/browser_frames.h"
#include "relay/relay_loop.h"
#include "relay/stdin_source.h"
#include "relay/stdout_sink.h"
#include "relay/turns.h"
#include "sandbox/sandbox.h"

namespace asio = boost::asio;

namespace halvora {
namespace {

// Everything the directions share with the stream threads. It is opened once the hub is
// connected and never destroyed: a stream thread may still be blocked in a read of standard
// input, or in a write, on these buffers when the process exits.
struct BrowserChannel {
  BrowserChannel(asio::io_context& loop, std::uint32_t seed)
      : turns(loop.get_executor(), seed),
        input(loop, turns.gate(Direction::browser_to_hub)),
        output(loop, turns.gate(Direction::hub_to_browser)),
        reader(input),
        writer(output) {}

  Turns turns;
  StdinSource input;
  StdoutSink output;
  BrowserReader reader;
  BrowserWriter writer;
};

// The seed of the turns' generator, from the system's random source in one call; where the
// system has none (Linux before 3.17), from std::random_device, which then reads a device.
std::uint32_t turn_seed() {
  std::uint32_t seed;
  if (::getentropy(&seed, sizeof seed) == 0) return seed;
  return std::random_device{}();
}

// Finds and connects the hub, then opens `channel` and relays until the run is decided.
asio::awaitable<std::uint8_t> run(asio::io_context& loop, std::optional<BrowserChannel>& channel) {
  std::optional<HubSocket> hub;
  if (const std::optional<CheckedSocket> found = find_hub_socket()) {
    hub = co_await connect_hub(*found);  // the checked directory is closed once this is done
  }
  if (!hub) co_return STATUS_FAILED;

  // Only now is the browser channel opened: until here nothing was read or written on it.
  channel.emplace(loop, turn_seed());
  // Its stream threads run now: from here on the relay needs nothing it does not have.
  enter_sandbox();
  co_return co_await relay_loop(channel->reader, channel->writer, std::move(*hub),
                                channel->turns);
}

// The last line of defence of the silence: a failure that still reaches std::terminate (an
// exception thrown where nothing can catch it) ends the run as every other failure does, with
// status 1, instead of the runtime's words on standard error and an abort.
[[noreturn]] void end_failed() noexcept { std::_Exit(STATUS_FAILED); }

// Descriptors 0, 1 and 2 are always open, on /dev/null when the process got none, so that
// nothing the relay opens can take their place.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
}

}  // namespace
}  // namespace halvora

int main() {
  std::set_terminate(halvora::end_failed);
  halvora::open_standard_descriptors();
  halvora::set_signal_dispositions();

  // The runtime is never destroyed: the process exits without shutting it down.
  asio::io_context* loop;
  try {
    // One thread runs the loop and is the only one to touch the hub socket; the stream threads
    // only post completions to it. So the socket's readiness bookkeeping needs no locks, and the
    // queue of completions keeps its own.
    loop = new asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
    // The runtime makes its kernel event queue only when the first socket is set up, which
    // would be after the hub has been contacted. Setting up an unopened socket makes it now,
    // so that a process that cannot have one ends here, before anything else happens.
    const halvora::HubSocket unopened(*loop);
  } catch (...) {
    std::exit(halvora::STATUS_FAILED);
  }

  // The channel is never destroyed either: the process ends with std::exit, which leaves the
  // locals of main alone.
  std::optional<halvora::BrowserChannel> channel;
  std::uint8_t status = halvora::STATUS_FAILED;
  const auto done = [&](std::exception_ptr error, std::uint8_t result) {
    status = error ? halvora::STATUS_FAILED : result;
    loop->stop();
  };
  // A resource that fails (memory, a stream thread that cannot start) fails the run: inside a
  // direction it ends that direction with status 1, and whatever escapes a handler ends up here.
  try {
    asio::co_spawn(*loop, halvora::run(*loop, channel), done);
    loop->run();
  } catch (...) {
    status = halvora::STATUS_FAILED;
  }
  std::exit(status);
}
