// The forms of the frames functions that only tests and fuzz targets use: each returns its
// result, or nothing for a rejection, instead of filling storage reused from call to call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/json_reader.h"
#include "frames/json_writer.h"
#include "frames/replies.h"
#include "frames/requests.h"

namespace halvora {

inline std::optional<JsonValue> parse_message(std::string_view bytes) {
  JsonValue value;
  if (!parse_message(bytes, value)) return std::nullopt;
  return value;
}

inline std::optional<std::string> translate_request(const JsonValue& message) {
  std::string out;
  if (!translate_request(message, out).accepted()) return std::nullopt;
  return out;
}

inline std::optional<std::string> translate_reply(const JsonValue& value) {
  std::string out;
  if (!translate_reply(value, out).accepted()) return std::nullopt;
  return out;
}

inline std::string json_quote(std::string_view text) {
  std::string out;
  json_quote(out, text);
  return out;
}

// Members of a message in written order: (name, value text that is already JSON).
using MemberList = std::vector<std::pair<std::string_view, std::string>>;

// "{", the members as quoted name ":" value joined by ",", "}": no whitespace anywhere.
inline std::string write_message(const MemberList& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    json_quote(out, name);
    out += ':';
    out += value;
  }
  return out + "}";
}

}  // namespace halvora
