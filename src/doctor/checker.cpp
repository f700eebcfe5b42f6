#include "doctor/checker.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "frames/browser_frames.h"
#include "frames/json_reader.h"
#include "frames/json_writer.h"
#include "frames/hub_lines.h"
#include "frames/limits.h"
#include "frames/message_faults.h"
#include "frames/replies.h"
#include "frames/requests.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

const std::string NOT_JSON = "is not one JSON value (strict JSON, at most 127 levels of nesting)";
const std::string MAX_TEXT = std::to_string(MAX_MESSAGE_LEN);

// "1 byte", "2 bytes".
std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

CheckedMessage failing(std::size_t number, std::string member, std::string reason) {
  return {.number = number, .passes = false, .output = {}, .member = std::move(member),
          .reason = std::move(reason)};
}

CheckedMessage passing(std::size_t number, std::string output) {
  return {.number = number, .passes = true, .output = std::move(output), .member = {},
          .reason = {}};
}

// The relay's verdict first; only a refused message is walked again for its reason.
CheckedMessage explained(std::size_t number, const std::optional<MessageFault>& fault) {
  if (!fault) return failing(number, "", "refused, and no rule says why");
  return failing(number, fault->member, fault->reason);
}

// One frame payload from the extension, as the relay's standard-input side handles it.
CheckedMessage check_request(std::string_view payload, std::size_t number) {
  if (payload.empty() || payload.size() > MAX_MESSAGE_LEN) {
    return failing(number, "",
                   "is " + std::to_string(payload.size()) + " bytes, a frame holds 1 to " + MAX_TEXT);
  }
  JsonValue message;
  if (!parse_message(payload, message)) {
    JsonValue value;
    if (!parse_value(payload, value)) return failing(number, "", NOT_JSON);
    return explained(number, explain_request(value));
  }
  std::string out;
  if (translate_request(message, out)) return passing(number, std::move(out));
  return explained(number, explain_request(message));
}

// One line from the hub, as the relay's hub side cuts, parses and translates it.
CheckedMessage check_reply(std::string_view line, std::size_t number) {
  if (line.find('\n') != std::string_view::npos) {
    return failing(number, "", "holds a line feed, which ends a hub line: one message per line");
  }
  if (line.size() > MAX_MESSAGE_LEN) {
    return failing(number, "",
                   "is " + std::to_string(line.size()) + " bytes, a hub line holds at most " +
                       MAX_TEXT);
  }
  std::string buffer(line);
  buffer.push_back('\n');
  std::vector<JsonValue> values;
  if (!take_lines(buffer, values) || values.size() != 1) {
    return failing(number, "", NOT_JSON + ", or over " + MAX_TEXT +
                                   " bytes once ill-formed UTF-8 is replaced");
  }
  std::string out;
  if (!translate_reply(values.front(), out)) return explained(number, explain_reply(values.front()));
  if (out.size() > MAX_MESSAGE_LEN) {
    return failing(number, "",
                   "becomes a message of " + std::to_string(out.size()) +
                       " bytes for the extension, and a frame holds at most " + MAX_TEXT);
  }
  return passing(number, std::move(out));
}

CheckedMessage check_one(std::string_view message, std::size_t number, CheckDirection direction) {
  return direction == CheckDirection::request ? check_request(message, number)
                                              : check_reply(message, number);
}

// Lines as the hub would send them: every line is a message, an empty one too. The request
// direction travels in frames; a line there stands for one frame's payload.
std::vector<CheckedMessage> check_lines(std::string_view input, CheckDirection direction) {
  std::vector<CheckedMessage> messages;
  for (std::size_t number = 1; !input.empty(); ++number) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (end == std::string_view::npos && direction == CheckDirection::reply) {
      messages.push_back(failing(number, "",
                                 "has no line feed at its end: the relay forwards a hub message "
                                 "only once its line feed has arrived"));
      break;
    }
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    messages.push_back(check_one(line, number, direction));
  }
  return messages;
}

// The whole input at once, then end of input: what the relay's standard input would deliver.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  asio::awaitable<std::ptrdiff_t> read_some(std::span<char> into) override {
    const std::size_t n = std::min(into.size(), bytes_.size());
    if (n > 0) std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return static_cast<std::ptrdiff_t>(n);
  }

 private:
  std::string_view bytes_;
};

asio::awaitable<void> read_frames(std::string_view input, CheckDirection direction,
                                  std::vector<CheckedMessage>& messages) {
  MemorySource source(input);
  BrowserReader reader(source);
  std::size_t offset = 0;  // where the next frame's length prefix starts
  for (std::size_t number = 1;; ++number) {
    std::string_view payload;
    const FrameRead read = co_await reader.read_frame(payload);
    if (read == FrameRead::payload) {
      messages.push_back(check_one(payload, number, direction));
      offset += 4 + payload.size();
      continue;
    }
    const std::string_view rest = input.substr(offset);
    if (read == FrameRead::length_violation) {
      std::uint32_t length;
      std::memcpy(&length, rest.data(), 4);
      messages.push_back(failing(number, "",
                                 "declares a length of " + std::to_string(length) +
                                     " bytes, and a frame holds 1 to " + MAX_TEXT));
    } else if (rest.size() >= 4) {
      std::uint32_t length;
      std::memcpy(&length, rest.data(), 4);
      messages.push_back(failing(number, "",
                                 "declares " + bytes_text(length) + ", and the input "
                                 "ends after " + std::to_string(rest.size() - 4) + " of them: "
                                 "the relay drops the frame and ends with status 0"));
    } else if (!rest.empty()) {
      messages.push_back(failing(number, "",
                                 "the input ends inside a 4-byte length prefix (" +
                                     bytes_text(rest.size()) +
                                     "): the relay ends with status 0"));
    }
    co_return;
  }
}

std::vector<CheckedMessage> check_frames(std::string_view input, CheckDirection direction) {
  std::vector<CheckedMessage> messages;
  asio::io_context loop;
  asio::co_spawn(loop, read_frames(input, direction, messages), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  loop.run();
  return messages;
}

std::string_view unit(CheckInput form) { return form == CheckInput::frames ? "frame" : "line"; }

}  // namespace

std::vector<CheckedMessage> check_messages(std::string_view input, CheckDirection direction,
                                           CheckInput form) {
  return form == CheckInput::frames ? check_frames(input, direction)
                                    : check_lines(input, direction);
}

std::string render_check_text(const std::vector<CheckedMessage>& messages, CheckInput form) {
  std::string text;
  for (const CheckedMessage& message : messages) {
    if (message.passes) {
      text += message.output;
    } else {
      text += std::string(unit(form)) + " " + std::to_string(message.number) + ": ";
      if (!message.member.empty()) text += message.member + ": ";
      text += message.reason;
    }
    text.push_back('\n');
  }
  return text;
}

std::string render_check_json(const std::vector<CheckedMessage>& messages, CheckInput form) {
  std::string text;
  for (const CheckedMessage& message : messages) {
    text.push_back('{');
    json_quote(text, unit(form));
    text += ':';
    text += std::to_string(message.number);
    if (message.passes) {
      text += ",\"passes\":true,\"output\":";
      json_quote(text, message.output);
    } else {
      text += ",\"passes\":false,\"member\":";
      if (message.member.empty()) {
        text += "null";
      } else {
        json_quote(text, message.member);
      }
      text += ",\"reason\":";
      json_quote(text, message.reason);
    }
    text += "}\n";
  }
  return text;
}

bool all_pass(const std::vector<CheckedMessage>& messages) {
  for (const CheckedMessage& message : messages) {
    if (!message.passes) return false;
  }
  return true;
}

}  // namespace halvora
