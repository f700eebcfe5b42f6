// Size limits of both channels.
#pragma once

#include <cstddef>

namespace halvora {

// The largest browser frame payload, outgoing frame text, decoded hub line and unterminated
// rest of the hub input.
inline constexpr std::size_t MAX_MESSAGE_LEN = 4096;

// The read area offered to one read from the hub.
inline constexpr std::size_t HUB_READ_CHUNK = 2048;

}  // namespace halvora
