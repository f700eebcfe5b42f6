// Whether a text is already the canonical serialised origin of an "http" or "https" URL.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvora {

// The longest text valid_origin parses.
inline constexpr std::size_t MAX_ORIGIN_LEN = 512;

// Parses `text` as an absolute URL (the WHATWG URL Standard, no base) and answers yes exactly
// when its scheme is http or https and its origin serialises to `text` byte for byte.
// A text longer than 512 bytes is rejected unparsed.
bool valid_origin(std::string_view text);

}  // namespace halvora
