// Extension -> hub: validates one request of the extension and rebuilds it as the hub request.
#pragma once

#include <optional>
#include <string>

#include "frames/envelope.h"
#include "frames/message_table.h"

namespace halvora {

// The extension's request types, in the order their names are tried.
std::span<const MessageType> browser_request_types();

// The hub request text (without its line feed) for an accepted request; nothing rejects.
std::optional<std::string> translate_request(const JsonValue& message);
// The same into `out`, whose storage is reused from message to message; false rejects.
bool translate_request(const JsonValue& message, std::string& out);

}  // namespace halvora
