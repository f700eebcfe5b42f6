// Extension -> hub: validates one request of the extension and rebuilds it as the hub request.
#pragma once

#include <optional>
#include <string>

#include "frames/envelope.h"

namespace halvora {

// The hub request text (without its line feed) for an accepted request; nothing rejects.
std::optional<std::string> translate_request(const JsonValue& message);

}  // namespace halvora
