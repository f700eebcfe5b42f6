// The relay loop: the two directions side by side on the loop thread until the first of them
// finishes.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "endpoint/connect.h"
#include "frames/browser_frames.h"
#include "relay/turns.h"

namespace halvora {

// A peer closed its side, or input or output on an established channel failed.
inline constexpr std::uint8_t STATUS_ENDED = 0;
// No hub was found or reached, the runtime could not be built, or a peer broke a rule.
inline constexpr std::uint8_t STATUS_FAILED = 1;

// Extension -> hub: one frame, its translation, its line, then the next frame.
// `gate` is this direction's: the reader's source holds it too.
boost::asio::awaitable<std::uint8_t> browser_to_hub(BrowserReader& browser, HubSocket& hub,
                                                    TurnGate& gate);

// Hub -> extension: one read, then every message of it translated, framed and flushed in
// line order, then the next read.
boost::asio::awaitable<std::uint8_t> hub_to_browser(HubSocket& hub, BrowserWriter& browser,
                                                    TurnGate& gate);

// Runs both directions on the loop thread; the first to finish decides the status, and the
// other is abandoned where it stands. The hub socket is closed before this returns. `turns`
// (and so its gates, which the reader's source and the writer's sink hold) must outlive the
// loop thread's work: an abandoned direction may still be woken by a
// cancelled operation, and it then parks there for good.
boost::asio::awaitable<std::uint8_t> relay_loop(BrowserReader& reader, BrowserWriter& writer,
                                                HubSocket hub, Turns& turns);

}  // namespace halvora
