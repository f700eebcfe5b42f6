// Cutting the bytes received from the hub into lines, and parsing each line.
#pragma once

#include <string>
#include <vector>

#include "frames/json_reader.h"
#include "frames/limits.h"

namespace halvora {

// Removes every complete line from the front of `buffer` and parses each into `out`
// (cleared first; any kind of value, read by `reader`), in line order. False on a line over the
// limit, a line that is not one JSON value, or an unterminated rest over the limit; `out` is
// then empty.
bool take_lines(std::string& buffer, std::vector<JsonValue>& out, JsonReader& reader);

// take_lines with a reader of its own that keeps every name.
bool take_lines(std::string& buffer, std::vector<JsonValue>& out);

}  // namespace halvora
