// Hub -> extension: validates one hub reply and rebuilds it as the message for the extension.
#pragma once

#include <string>

#include "frames/json_reader.h"

namespace halvora {

// The browser message text for an accepted reply (any parsed value) into `out`, whose storage is
// reused from message to message; false rejects.
bool translate_reply(const JsonValue& value, std::string& out);

// The member names translate_reply reads: a reply's other members may be dropped.
const NameSet& reply_names();

// The number text written for an accepted `expires_in` (finite, greater than 0).
std::string expires_in_text(double x);

}  // namespace halvora
