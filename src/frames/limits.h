// Size limits of both channels.
#pragma once

#include <cstddef>

namespace halvora {

// The largest browser frame payload, outgoing frame text, decoded hub line and unterminated
// rest of the hub input.
inline constexpr std::size_t MAX_MESSAGE_LEN = 4096;

// The block of standard input read at once, and so the most the browser reader buffers beside a
// frame it is completing. A pipe holds 64 KiB unless it was resized: one read takes all a full
// pipe holds, so a burst of frames costs one hand-off from the reading thread per 64 KiB. The
// pages of the block are touched only as far as input fills them.
inline constexpr std::size_t BROWSER_READ_BLOCK = 65536;

// The read area offered to one read from the hub.
inline constexpr std::size_t HUB_READ_CHUNK = 2048;

}  // namespace halvora
