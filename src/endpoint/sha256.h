// SHA-256, from the platform where it has one and from a small library elsewhere. Neither does
// any work at load time or reads the environment: the relay stays silent whatever its
// environment holds.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvora {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// Which implementation computes it ("CommonCrypto" or "libmd"), for the doctor's report.
std::string_view digest_implementation();

}  // namespace halvora
