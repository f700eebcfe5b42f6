// The explaining variant of the translation walk: the same per-type tables, walked one rule at
// a time in the same order, stopping at the first rule a message breaks and saying which member
// broke which rule. The relay never calls this; it serves the message checker, which asks only
// after the relay's own translation has refused a message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frames/json_reader.h"
#include "frames/table_walker.h"

namespace halvora {

struct MessageFault {
  std::string member;  // the member whose rule fails; empty when the whole message fails
  std::string reason;  // the rule, in words
};

// The first rule `value` breaks as one of `types` (tried in order, as translate_message tries
// them); nothing when it breaks none. `kind` names the direction's types ("request"),
// `other_types` and `other_kind` the other direction's, for a message sent the wrong way.
std::optional<MessageFault> explain_message(const JsonValue& value,
                                            std::span<const MessageType> types,
                                            std::string_view kind,
                                            std::span<const MessageType> other_types,
                                            std::string_view other_kind);

// explain_message over the extension's requests, and over the hub's replies.
std::optional<MessageFault> explain_request(const JsonValue& message);
std::optional<MessageFault> explain_reply(const JsonValue& value);

// The short name of a member's rule ("key", "nonce", "origin", ...), as the protocol document
// writes it; "constant" for a member the relay writes itself.
std::string_view rule_name(const MemberRule& rule);

}  // namespace halvora
