// The message checker: runs messages through the relay's own framing, parsing, validation and
// translation, and says for each one either the exact text the relay would send on or the first
// rule it breaks, by member and rule. Pure: the caller reads the input and prints the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

enum class CheckDirection {
  request,  // from the extension: the hub request the relay writes
  reply,    // from the hub: the message the relay writes for the extension
};

enum class CheckInput {
  lines,   // one message per line, each ended by a line feed
  frames,  // native-messaging frames: a 4-byte little-endian length, then the message
};

struct CheckedMessage {
  std::size_t number = 0;  // the message's line or frame, counted from 1
  bool passes = false;
  std::string output;  // when it passes: the text the relay sends on, without line feed or prefix
  std::string member;  // when it fails: the member whose rule fails, empty for the whole message
  std::string reason;  // when it fails: the rule, in words
};

// Every message of `input`, in order. A framing fault (a frame's length out of range, or the
// input ending inside a frame) is the last entry: the relay could not read past it either.
std::vector<CheckedMessage> check_messages(std::string_view input, CheckDirection direction,
                                           CheckInput form);

// One line per message: the relay's text for a message that passes (so that the output of a
// passing file is exactly what the peer would receive), "line N: member: reason" for one that
// fails.
std::string render_check_text(const std::vector<CheckedMessage>& messages, CheckInput form);
// One JSON object per line and message: {"line" or "frame": N, "passes": true, "output": TEXT}
// or {"line" or "frame": N, "passes": false, "member": NAME or null, "reason": TEXT}.
std::string render_check_json(const std::vector<CheckedMessage>& messages, CheckInput form);

bool all_pass(const std::vector<CheckedMessage>& messages);

}  // namespace halvora
