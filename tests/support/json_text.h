// Building JSON texts for test inputs: pieces joined in order, and a string member.
#pragma once

#include <string>
#include <string_view>

namespace halvora::testing {

// Joins texts with append (operator+ on a literal trips a false -Wrestrict in gcc 12).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

// `,"name":"text"`: one string member after the first.
inline std::string member(std::string_view name, std::string_view text) {
  return cat(",\"", name, "\":\"", text, "\"");
}

}  // namespace halvora::testing
