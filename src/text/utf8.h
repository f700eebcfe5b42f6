// UTF-8 decoding with repair, as the WHATWG Encoding Standard's decoder does it:
// every maximal ill-formed subpart becomes one U+FFFD (EF BF BD).
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Appends `bytes` to `out`, each ill-formed subpart replaced by U+FFFD.
void append_utf8_repaired(std::string& out, std::string_view bytes);

// The repaired text of `bytes`.
std::string decode_utf8(std::string_view bytes);

}  // namespace halvora
