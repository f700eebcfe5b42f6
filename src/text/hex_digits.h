// The digits of lowercase hexadecimal, indexed by value.
#pragma once

namespace halvora {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace halvora
