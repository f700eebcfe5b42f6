// Hub -> extension: validates one hub reply and rebuilds it as the message for the extension.
#pragma once

#include <string>

#include <span>

#include "frames/json_reader.h"
#include "frames/table_walker.h"

namespace halvora {

// The browser message text for an accepted reply (any parsed value) into `out`, whose storage is
// reused from message to message, or the first rule the reply breaks.
Walked translate_reply(const JsonValue& value, std::string& out);

// The member names translate_reply reads: a reply's other members may be dropped.
const NameSet& reply_names();

// The hub's reply types, in the order their names are tried.
std::span<const MessageType> hub_reply_types();

// The test of `expires_in`: finite and greater than 0.
bool valid_expires_in(double x);

// The number text written for an accepted `expires_in` (finite, greater than 0): a whole
// number below 1e15 as an integer, any other as the shortest decimal that reads back as it.
std::string expires_in_text(double x);

}  // namespace halvora
