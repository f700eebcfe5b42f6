// Hub -> extension: validates one hub reply and rebuilds it as the message for the extension.
#pragma once

#include <optional>
#include <string>

#include "frames/envelope.h"
#include "frames/message_table.h"

namespace halvora {

// The browser message text for an accepted reply (any parsed value); nothing rejects.
std::optional<std::string> translate_reply(const JsonValue& value);
// The same into `out`, whose storage is reused from message to message; false rejects.
bool translate_reply(const JsonValue& value, std::string& out);

// The hub's reply types, in the order their names are tried.
std::span<const MessageType> hub_reply_types();

// The test of `expires_in`: finite and greater than 0.
bool valid_expires_in(double x);

// The number text written for an accepted `expires_in` (finite, greater than 0).
std::string expires_in_text(double x);

}  // namespace halvora
