#include "relay/relay_loop.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>

#include "frames/json_reader.h"
#include "frames/hub_lines.h"
#include "frames/limits.h"
#include "frames/replies.h"
#include "frames/requests.h"
#include "relay/held_resume.h"
#include "relay/hub_io.h"

namespace halvora {

namespace asio = boost::asio;

namespace {

// The line of one request frame, its line feed included; false when the frame breaks a rule.
// Only the members a request reads are kept: a frame of many others costs little more than its
// parse. The walker makes the object test. A plain function, so that the compiler treats it as
// one, not as a part of the coroutine.
bool request_line(JsonReader& reader, std::string_view payload, JsonValue& message,
                  std::string& line) {
  if (!reader.read_value(payload, message)) return false;
  if (!translate_request(message, line).accepted()) return false;
  line.push_back('\n');
  return true;
}

}  // namespace

asio::awaitable<std::uint8_t> browser_to_hub(BrowserReader& browser, HubSocket& hub,
                                             TurnGate& gate) {
  JsonReader reader(request_names());
  JsonValue message;
  std::string line;
  std::string_view payload;
  // This direction, while it waits for standard input.
  HeldResume<> waiting;
  const ByteSource::ReadyCall resume_waiting{
      [](void* held) { static_cast<HeldResume<>*>(held)->resume(); }, &waiting};
  for (;;) {
    // A frame that is buffered, or that the source holds already, is taken at once, as
    // hub_to_browser takes what the socket has. Otherwise the wait for the source is awaited
    // here, as it stands, with no coroutine of its own; a source that cannot call back is read
    // through read_frame.
    std::optional<FrameRead> frame = browser.take_buffered(payload);
    if (!frame) frame = browser.take_ready(payload);
    while (!frame && browser.when_ready(resume_waiting)) {
      co_await asio::async_initiate<const asio::deferred_t&, void()>(
          [&waiting](auto handler) { waiting.hold(std::move(handler)); }, asio::deferred);
      frame = browser.take_ready(payload);
    }
    if (!frame) frame = co_await browser.read_frame(payload);
    switch (*frame) {
      case FrameRead::payload:
        break;
      case FrameRead::end_of_input:
      case FrameRead::input_error:
        co_return STATUS_ENDED;
      case FrameRead::length_violation:
        co_return STATUS_FAILED;
    }
    if (!request_line(reader, payload, message, line)) co_return STATUS_FAILED;
    // A line nearly always goes at once; only a rest waits for the socket.
    const IoResult sent = send_now(hub, line);
    if (sent.status == IoStatus::error) co_return STATUS_ENDED;
    const std::string_view rest = std::string_view(line).substr(sent.count);
    if (!rest.empty() && !co_await write_line(hub, rest, gate)) co_return STATUS_ENDED;
  }
}

asio::awaitable<std::uint8_t> hub_to_browser(HubSocket& hub, BrowserWriter& browser,
                                             TurnGate& gate) {
  std::vector<char> area(HUB_READ_CHUNK);
  std::string input;
  JsonReader reader(reply_names());
  std::vector<JsonValue> messages;
  std::string text;
  // This direction, while standard output writes its frame.
  HeldResume<bool> writing;
  const ByteSink::WrittenCall resume_writing{
      [](void* held, bool ok) { static_cast<HeldResume<bool>*>(held)->resume(ok); }, &writing};
  for (;;) {
    const IoResult received = co_await receive(hub, area, gate);
    if (!received.done()) co_return STATUS_ENDED;
    input.append(area.data(), received.count);
    if (!take_lines(input, messages, reader)) co_return STATUS_FAILED;
    for (const JsonValue& message : messages) {
      if (!translate_reply(message, text).accepted()) co_return STATUS_FAILED;
      // The write is awaited here, as it stands, with no coroutine of its own; a sink that
      // cannot start one is written through write_frame.
      bool written = false;
      switch (browser.start_frame(text, resume_writing)) {
        case BrowserWriter::Start::started:
          written = co_await asio::async_initiate<const asio::deferred_t&, void(bool)>(
              [&writing](auto handler) { writing.hold(std::move(handler)); }, asio::deferred);
          break;
        case BrowserWriter::Start::length_violation:
          co_return STATUS_FAILED;
        case BrowserWriter::Start::not_started:
          switch (co_await browser.write_frame(text)) {
            case FrameWrite::done:
              written = true;
              break;
            case FrameWrite::length_violation:
              co_return STATUS_FAILED;
            case FrameWrite::output_error:
              break;
          }
          break;
      }
      if (!written) co_return STATUS_ENDED;
    }
  }
}

namespace {

asio::awaitable<void> run_browser_to_hub(BrowserReader& browser, HubSocket& hub, Turns& turns) {
  constexpr Direction direction = Direction::browser_to_hub;
  turns.finish(direction, co_await browser_to_hub(browser, hub, turns.gate(direction)));
}

asio::awaitable<void> run_hub_to_browser(HubSocket& hub, BrowserWriter& browser, Turns& turns) {
  constexpr Direction direction = Direction::hub_to_browser;
  turns.finish(direction, co_await hub_to_browser(hub, browser, turns.gate(direction)));
}

}  // namespace

asio::awaitable<std::uint8_t> relay_loop(BrowserReader& reader, BrowserWriter& writer,
                                         HubSocket hub, Turns& turns) {
  const auto loop = co_await asio::this_coro::executor;
  make_non_blocking(hub);
  // The read half of the socket belongs to hub_to_browser, the write half to browser_to_hub;
  // Asio allows one read and one write outstanding on a socket at once.
  // A direction that cannot go on at all (out of memory) breaks the run.
  const auto on_exception = [&turns](Direction direction) {
    return [&turns, direction](std::exception_ptr error) {
      if (error) turns.finish(direction, STATUS_FAILED);
    };
  };
  asio::co_spawn(loop, run_browser_to_hub(reader, hub, turns),
                 on_exception(Direction::browser_to_hub));
  asio::co_spawn(loop, run_hub_to_browser(hub, writer, turns),
                 on_exception(Direction::hub_to_browser));
  const std::uint8_t status = co_await turns.decided();
  // Closed, not shut down first: nothing more reaches the hub.
  boost::system::error_code ignored;
  hub.close(ignored);
  co_return status;
}

}  // namespace halvora
