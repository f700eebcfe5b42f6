#include "doctor/checker.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>

#include "frames/browser_frames.h"
#include "frames/field_faults.h"
#include "frames/hub_lines.h"
#include "frames/json_reader.h"
#include "frames/json_writer.h"
#include "frames/limits.h"
#include "frames/replies.h"
#include "frames/requests.h"
#include "frames/table_walker.h"
#include "text/hex_digits.h"
#include "text/utf8.h"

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

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// The string values of member `name` as written in the message `raw`, wherever its key is
// written plainly (a key spelled with escapes is not found, and the caller says less).
std::vector<std::string_view> written_values(std::string_view raw, std::string_view name) {
  std::vector<std::string_view> values;
  std::string key(1, '"');
  key.append(name);
  key.push_back('"');
  const auto skip_space = [&](std::size_t at) {
    while (at < raw.size() && std::string_view(" \t\r\n").find(raw[at]) != std::string_view::npos) {
      ++at;
    }
    return at;
  };
  for (std::size_t at = raw.find(key); at != std::string_view::npos; at = raw.find(key, at + 1)) {
    std::size_t i = skip_space(at + key.size());
    if (i >= raw.size() || raw[i] != ':') continue;
    i = skip_space(i + 1);
    if (i >= raw.size() || raw[i] != '"') continue;
    const std::size_t start = ++i;
    while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
    values.push_back(raw.substr(start, std::min(i, raw.size()) - start));
  }
  return values;
}

// Where the first ill-formed UTF-8 of `bytes` starts: the first place the relay's repair
// changes, moved back to the start of the U+FFFD it wrote there.
std::optional<std::size_t> first_ill_formed(std::string_view bytes) {
  const std::string repaired = decode_utf8(bytes);
  std::size_t p = 0;
  while (p < bytes.size() && p < repaired.size() && bytes[p] == repaired[p]) ++p;
  if (p == bytes.size() && p == repaired.size()) return std::nullopt;
  for (std::size_t back = 0; back < REPLACEMENT_CHARACTER.size() && back <= p; ++back) {
    if (std::string_view(repaired).substr(p - back).starts_with(REPLACEMENT_CHARACTER)) {
      return p - back;
    }
  }
  return p;
}

// A member whose text as read holds U+FFFD, where the message held ill-formed UTF-8: said as
// such, at the byte of the value as written, before any rule counts the three bytes of U+FFFD.
std::optional<std::string> ill_formed_member(std::string_view raw, std::string_view name,
                                             std::string_view text) {
  if (text.find(REPLACEMENT_CHARACTER) == std::string_view::npos) return std::nullopt;
  for (const std::string_view value : written_values(raw, name)) {
    const std::optional<std::size_t> at = first_ill_formed(value);
    if (!at) continue;
    const auto byte = static_cast<unsigned char>(value[*at]);
    return "ill-formed UTF-8 at byte " + std::to_string(*at + 1) + " of its value (0x" +
           HEX_DIGITS[byte >> 4] + HEX_DIGITS[byte & 0xF] +
           "), which the relay reads as U+FFFD; this member holds ASCII text only";
  }
  return std::nullopt;
}

// The broken rule of a refused message in words: the walker names the rule and holds the
// member as read; the words are the rule's own explanation of it. `raw` is the message as
// written, for what the reading changed.
CheckedMessage explained(std::size_t number, std::string_view raw, const JsonValue& value,
                         const Walked& walked, const TypeWords& direction) {
  const JsonMember* const found = walked.found;
  const std::string member(walked.member);
  const bool string_read =
      found != nullptr && found->kind == JsonKind::string &&
      (walked.broken == Broken::type_unknown ||
       (walked.broken == Broken::member_rule && walked.rule->form != MemberForm::number));
  if (string_read) {
    if (auto ill_formed = ill_formed_member(raw, member, found->text)) {
      return failing(number, member, std::move(*ill_formed));
    }
  }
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
      const Fault fault = walked.rule->form == MemberForm::number
                              ? walked.rule->number_rule->explain(found->number)
                              : walked.rule->string_rule->explain(found->text);
      return failing(number, member, fault.value_or("fails its test"));
    }
  }
  return failing(number, "", "refused, and no rule says why");
}

// One frame payload from the extension, read and translated with the relay's own reader,
// names and walker.
CheckedMessage check_request(std::string_view payload, std::size_t number) {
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
  return explained(number, payload, message, walked, requests());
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
  JsonReader reader(reply_names());
  std::vector<JsonValue> values;
  if (!take_lines(buffer, values, reader) || values.size() != 1) {
    return failing(number, "", NOT_JSON + ", or over " + MAX_TEXT +
                                   " bytes once ill-formed UTF-8 is replaced");
  }
  std::string out;
  const Walked walked = translate_reply(values.front(), out);
  if (!walked.accepted()) return explained(number, line, values.front(), walked, replies());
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

// Whether `input` reads whole as native-messaging frames of messages: lengths in range that
// end exactly at its end, each message beginning as a JSON object does.
bool reads_as_frames(std::string_view input) {
  if (input.empty()) return false;
  while (!input.empty()) {
    if (input.size() < 4) return false;
    std::uint32_t length;
    std::memcpy(&length, input.data(), 4);
    if (length == 0 || length > MAX_MESSAGE_LEN || length > input.size() - 4 || input[4] != '{') {
      return false;
    }
    input.remove_prefix(4 + length);
  }
  return true;
}

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// What a line the relay's reader cannot read at all most likely is, when it says more than
// "not JSON": an empty line, a byte order mark, or the first line of a message written over
// several lines. `rest` is the input after the line; `spread` gets the lines the message
// goes on over.
std::string unreadable_line(std::string_view line, std::string_view rest, std::size_t number,
                            CheckDirection direction, std::size_t& spread) {
  spread = 0;
  if (line.empty()) {
    return direction == CheckDirection::request
               ? "is an empty line: each line stands for one frame, which holds 1 to " + MAX_TEXT +
                     " bytes of one JSON message"
               : "is an empty line, which is not JSON: each hub line holds one message";
  }
  if (line.starts_with(BYTE_ORDER_MARK)) {
    return "begins with a byte order mark (bytes ef bb bf), which is not JSON: save the file "
           "as UTF-8 without one";
  }
  // A message spread over lines (pretty-printed): the lines from here, joined, read as one.
  const std::size_t open = line.find_first_not_of(" \t\r");
  if (open != std::string_view::npos && (line[open] == '{' || line[open] == '[')) {
    constexpr std::size_t MAX_SPREAD_BYTES = 64 * 1024;
    std::string joined(line);
    JsonReader reader(direction == CheckDirection::request ? request_names() : reply_names());
    for (std::size_t lines = 1; !rest.empty() && joined.size() <= MAX_SPREAD_BYTES; ++lines) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      joined += '\n';
      joined += rest.substr(0, end);
      rest.remove_prefix(std::min(end + 1, rest.size()));
      JsonValue value;
      if (reader.read_value(joined, value)) {
        spread = lines;
        return "is the first line of a message that ends on line " +
               std::to_string(number + lines) +
               " (pretty-printed?): the checker reads one message "
               "per line: write each on one line (jq -c does)";
      }
    }
  }
  return "";
}

// Lines as the hub would send them: every line is a message, an empty one too. The request
// direction travels in frames; a line there stands for one frame's payload.
std::vector<CheckedMessage> check_lines(std::string_view input, CheckDirection direction) {
  std::vector<CheckedMessage> messages;
  if (reads_as_frames(input)) {
    messages.push_back(failing(1, "",
                               "the input is native-messaging frames (a 4-byte length before "
                               "each message), not lines: give --frames"));
    return messages;
  }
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
    CheckedMessage checked = check_one(line, number, direction);
    // A line the reader could not read at all: said more exactly where it can be.
    if (!checked.passes && checked.member.empty() &&
        (checked.reason.starts_with(NOT_JSON) || line.empty())) {
      std::size_t spread = 0;
      std::string reason = unreadable_line(line, input, number, direction, spread);
      if (!reason.empty()) checked.reason = std::move(reason);
      for (; spread > 0; --spread, ++number) {
        input.remove_prefix(std::min(input.find('\n') + 1, input.size()));
      }
    }
    messages.push_back(std::move(checked));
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
      std::string reason = "declares a length of " + std::to_string(length) +
                           " bytes, and a frame holds 1 to " + MAX_TEXT;
      // Text where a length should be: lines of JSON, given with --frames.
      if (offset == 0 && (rest.front() == '{' || rest.starts_with(BYTE_ORDER_MARK))) {
        reason +=
            " (the input begins as JSON text does: for one message per line, leave out "
            "--frames)";
      }
      messages.push_back(failing(number, "", std::move(reason)));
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
