// Form tests on the members the relay forwards; pure yes/no functions shared by both directions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "frames/json_reader.h"
#include "url/origin.h"

namespace halvora {

inline constexpr std::array<std::uint8_t, 2> VERSIONS_2_3 = {2, 3};
inline constexpr std::array<std::uint8_t, 1> VERSIONS_3 = {3};

// The first version of `versions` equal to the message's number member `v`.
std::optional<std::uint8_t> check_version(const JsonValue& message,
                                          std::span<const std::uint8_t> versions);

// Standard Base64 characters before the first "=" (between `min` and `max`), then at most two "=".
bool base64_shape(std::string_view text, std::size_t min, std::optional<std::size_t> max);

bool valid_key(std::string_view text);
bool valid_nonce(std::string_view text);
bool valid_sig(std::string_view text);

}  // namespace halvora
