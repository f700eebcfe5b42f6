// Extension -> hub: validates one request of the extension and rebuilds it as the hub request.
#pragma once

#include <string>

#include <span>

#include "frames/json_reader.h"
#include "frames/table_walker.h"

namespace halvora {

// The extension's request types, in the order their names are tried.
std::span<const MessageType> browser_request_types();

// The hub request text (without its line feed) for an accepted request into `out`, whose
// storage is reused from message to message, or the first rule the request breaks.
Walked translate_request(const JsonValue& message, std::string& out);

// The member names translate_request reads: a request's other members may be dropped.
const NameSet& request_names();

}  // namespace halvora
