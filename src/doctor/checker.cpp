/*
 * Splits captured input into frames or lines, runs each message through the same readers and table
 * walkers the relay uses, and records either the translated text or the reason for refusal.
 * check_messages picks how the input is cut; both paths meet in check_one, which picks the
 * direction's rules. A refusal by the walker goes to explained, which turns the broken rule into
 * words, while size, JSON and framing failures are worded where they are found. The resulting list
 * keeps input order and is what the two renderers and all_pass work from.
 */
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
#include "frames/field_faults.h"
#include "frames/limits.h"
#include "frames/replies.h"
#include "frames/requests.h"
#include "frames/table_walker.h"

namespace halvora {
namespace {

namespace asio = boost::asio;

const std::string NOT_JSON = "is not one JSON value (strict JSON, at most 127 levels of nesting)";
// Built from the constant the checks compare against, so the limit quoted in a refusal follows any
// change of the limit.
const std::string MAX_TEXT = std::to_string(MAX_MESSAGE_LEN);

// "1 byte", "2 bytes".
std::string bytes_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

// An empty member means the fault lies with the message as a whole. The renderers depend on this:
// text output leaves the member part out and JSON output writes null.
CheckedMessage failing(std::size_t number, std::string member, std::string reason) {
  return {.number = number, .passes = false, .output = {}, .member = std::move(member),
          .reason = std::move(reason)};
}

CheckedMessage passing(std::size_t number, std::string output) {
  return {.number = number, .passes = true, .output = std::move(output), .member = {},
          .reason = {}};
}

std::string_view kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::number:
      return "a number";
    case JsonKind::string:
      return "a string";
    case JsonKind::array:
      return "an array";
    case JsonKind::object:
      return "an object";
  }
  // Reached only by a value outside the enumerators, since each case above returns. Leaving out a
  // default lets compilers that check enum switches report a kind added later.
  return "a value";
}

// Why a member the rule needs as `kind` is not there: missing, or of another kind.
std::string absent(const JsonMember* found, JsonKind kind) {
  // The null test has to come first, because the next line reads the kind through the pointer. A
  // number found where a string is needed gives "is a number, not a string".
  if (found == nullptr) return "missing";
  return "is " + std::string(kind_name(found->kind)) + ", not " + std::string(kind_name(kind));
}

std::string names_of(std::span<const MessageType> types) {
  std::string text;
  for (const MessageType& type : types) {
    if (!text.empty()) text += ", ";
    text += quoted_text(type.name);
  }
  return text;
}

std::string versions_of(const MessageType& type) {
  std::string text;
  for (const std::uint8_t version : type.versions) {
    if (!text.empty()) text += ", ";
    text += version_text(version);
  }
  return text;
}

// The types of one direction as the explanations name them, and the other direction's, for a
// message sent the wrong way.
struct TypeWords {
  // The spans and views own nothing, so the tables and literals behind them must outlive this
  // object. Both kind strings complete a sentence after "is not a" or "is a", which is why
  // other_kind carries a whole clause.
  std::span<const MessageType> types;
  std::string_view kind;
  std::span<const MessageType> other_types;
  std::string_view other_kind;
};

TypeWords requests() {
  return {browser_request_types(), "request", hub_reply_types(), "reply, which the hub sends"};
}
TypeWords replies() {
  return {hub_reply_types(), "reply", browser_request_types(),
          "request, which the extension sends"};
}

// The broken rule of a refused message in words: the walker names the rule and holds the
// member as read; the words are the rule's own explanation of it.
CheckedMessage explained(std::size_t number, const JsonValue& value, const Walked& walked,
                         const TypeWords& direction) {
  const JsonMember* const found = walked.found;
  const std::string member(walked.member);
  // found is null when the member is missing, so the absent and version cases test it or pass it
  // to absent. The type_unknown and member_rule cases dereference it directly and rely on the
  // walker having set it. It is a plain pointer, so the parsed message must stay alive until the
  // words are built; the callers keep it in a local.
  switch (walked.broken) {
    case Broken::none:
      break;
    case Broken::not_object:
      return failing(number, "",
                     "the message is " + std::string(kind_name(value.kind)) + ", not an object");
    case Broken::type_absent:
      if (found == nullptr) return failing(number, member, "missing: every message names its type in \"t\"");
      return failing(number, member, absent(found, JsonKind::string));
    case Broken::type_unknown: {
      const std::string t = quoted_text(found->text);
      std::string reason = t + " is not a " + std::string(direction.kind) + " type (accepted: " +
                           names_of(direction.types) + ")";
      // A message checked in the wrong direction gets an extra clause: a reply type met among
      // requests is first refused with the accepted request types, then named as "a reply, which
      // the hub sends".
      for (const MessageType& other : direction.other_types) {
        if (other.name == found->text) reason += "; " + t + " is a " + std::string(direction.other_kind);
      }
      return failing(number, member, reason);
    }
    case Broken::version:
      if (found == nullptr || found->kind != JsonKind::number) {
        return failing(number, member, absent(found, JsonKind::number));
      }
      return failing(number, member,
                     shown_number(found->number) + " is not a version of " +
                         quoted_text(walked.type->name) + " (accepted: " +
                         versions_of(*walked.type) + ")");
    case Broken::member_absent:
      return failing(number, member,
                     absent(found, walked.rule->form == MemberForm::number ? JsonKind::number
                                                                           : JsonKind::string));
    case Broken::member_rule: {
      // The form decides which of the two rule pointers is read and whether the member's number or
      // text is handed to it. An explanation may come back empty, in which case the fallback words
      // below are used.
      const Fault fault = walked.rule->form == MemberForm::number
                              ? walked.rule->number_rule->explain(found->number)
                              : walked.rule->string_rule->explain(found->text);
      return failing(number, member, fault.value_or("fails its test"));
    }
  }
  // Reached for Broken::none, or a value with no case above; callers pass only refused walks, so
  // this is a last resort that still yields a failing entry.
  return failing(number, "", "refused, and no rule says why");
}

// One frame payload from the extension, read and translated with the relay's own reader,
// names and walker.
CheckedMessage check_request(std::string_view payload, std::size_t number) {
  // Tested before parsing, so an empty or oversized payload is reported by its size and not as bad
  // JSON.
  if (payload.empty() || payload.size() > MAX_MESSAGE_LEN) {
    return failing(number, "",
                   "is " + std::to_string(payload.size()) + " bytes, a frame holds 1 to " + MAX_TEXT);
  }
  JsonReader reader(request_names());
  JsonValue message;
  if (!reader.read_value(payload, message)) return failing(number, "", NOT_JSON);
  std::string out;
  const Walked walked = translate_request(message, out);
  if (walked.accepted()) return passing(number, std::move(out));
  return explained(number, message, walked, requests());
}

// One line from the hub, as the relay's hub side cuts, parses and translates it.
CheckedMessage check_reply(std::string_view line, std::size_t number) {
  // check_lines has already cut at line feeds, so this matters for replies given as frames, whose
  // payload may contain one. Left in, it would make take_lines see more than one line.
  if (line.find('\n') != std::string_view::npos) {
    return failing(number, "", "holds a line feed, which ends a hub line: one message per line");
  }
  if (line.size() > MAX_MESSAGE_LEN) {
    return failing(number, "",
                   "is " + std::to_string(line.size()) + " bytes, a hub line holds at most " +
                       MAX_TEXT);
  }
  // take_lines works on a mutable buffer and takes complete lines, so the line is copied and given
  // back the line feed that ended it.
  std::string buffer(line);
  buffer.push_back('\n');
  JsonReader reader(reply_names());
  std::vector<JsonValue> values;
  // The length passed above was that of the raw bytes. Replacing ill-formed UTF-8 can lengthen the
  // text, since one bad byte may become the three bytes of U+FFFD, so a line within the limit can
  // still fail here. The size test also guards the front() calls below.
  if (!take_lines(buffer, values, reader) || values.size() != 1) {
    return failing(number, "", NOT_JSON + ", or over " + MAX_TEXT +
                                   " bytes once ill-formed UTF-8 is replaced");
  }
  std::string out;
  const Walked walked = translate_reply(values.front(), out);
  if (!walked.accepted()) return explained(number, values.front(), walked, replies());
  // Translation yields a new text, so its length is tested again: the accepted line says nothing
  // certain about the size of the message written from it.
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
  // Numbers start at 1 and count empty lines: "a\n\nb\n" gives messages 1, 2 and 3, the second
  // empty. Empty input gives no messages.
  for (std::size_t number = 1; !input.empty(); ++number) {
    const std::size_t end = input.find('\n');
    const std::string_view line = input.substr(0, end);
    if (end == std::string_view::npos && direction == CheckDirection::reply) {
      messages.push_back(failing(number, "",
                                 "has no line feed at its end: the relay forwards a hub message "
                                 "only once its line feed has arrived"));
      break;
    }
    // The line feed is removed with its line; without the + 1 the next round would find it again
    // at position 0 and never advance.
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    messages.push_back(check_one(line, number, direction));
  }
  return messages;
}

// The whole input at once, then end of input: what the relay's standard input would deliver.
class MemorySource final : public ByteSource {
 public:
  // Keeps a view and not a copy, so the input must outlive the source.
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  asio::awaitable<IoResult> read_some(std::span<char> into) override {
    // Hands out at most what the reader has room for and keeps the rest for later calls: with 10
    // bytes left and room for 4, it moves 4 and leaves 6. An empty destination would also read as
    // the end of input.
    const std::size_t n = std::min(into.size(), bytes_.size());
    if (n == 0) co_return IoResult::ended();
    std::memcpy(into.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    co_return IoResult::moved(n);
  }

 private:
  std::string_view bytes_;
};

// The coroutine holds a view of the input and a reference to the result list, so both must live
// until it finishes; check_frames ensures this by running the loop before it returns.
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
      // The prefix takes 4 bytes, so payloads of 10 and 20 bytes move the offset to 14 and then
      // 38. It must advance once per accepted frame, as the failure branches below find the faulty
      // prefix by it.
      offset += 4 + payload.size();
      continue;
    }
    // Any result other than a payload ends the reading, since without a usable length there is no
    // telling where another frame starts. An empty rest means the input stopped exactly between
    // frames, and no entry is added.
    const std::string_view rest = input.substr(offset);
    if (read == FrameRead::length_violation) {
      std::uint32_t length;
      std::memcpy(&length, rest.data(), 4);
      messages.push_back(failing(number, "",
                                 "declares a length of " + std::to_string(length) +
                                     " bytes, and a frame holds 1 to " + MAX_TEXT));
    } else if (rest.size() >= 4) {
      // The prefix is copied out in the machine's own byte order; memcpy avoids an unaligned read.
      // A rest of 7 bytes declaring 10 is reported as ending after 3 of them.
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
  // The completion handler rethrows, so an exception inside the coroutine leaves through
  // loop.run() and reaches the caller instead of being lost. Nothing is read until run() starts,
  // and run() returns once the coroutine is done.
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
    // This json_quote appends to text, so the pieces must be written in output order. Each message
    // becomes one object on its own line, not an element of an enclosing array.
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

// An empty list passes, so empty input counts as success.
bool all_pass(const std::vector<CheckedMessage>& messages) {
  for (const CheckedMessage& message : messages) {
    if (!message.passes) return false;
  }
  return true;
}

}  // namespace halvora
