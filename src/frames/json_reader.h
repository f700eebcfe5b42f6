// Reading one received JSON message into the few things the protocol reads: its top-level kind
// and its top-level members, each name once. Boost.JSON's parser does the grammar; a small
// handler keeps exactly this model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

enum class JsonKind : std::uint8_t { null, boolean, number, string, array, object };

// One top-level member of a received object. Nested values are parsed and checked, never kept.
struct JsonMember {
  std::string name;   // decoded
  JsonKind kind = JsonKind::null;
  std::string text;   // the decoded string, when kind == string
  double number = 0;  // the value, when kind == number
};

// One parsed value. For an object, `members` holds each name once, in the order names first
// appear, with the value of its last occurrence.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  std::vector<JsonMember> members;
};

// Repair-decodes `bytes` as UTF-8 and parses exactly one strict JSON value of any kind
// (at most 127 levels of nesting). Reuses `out`'s storage. False rejects.
bool parse_value(std::string_view bytes, JsonValue& out);

// parse_value for text already known to be well-formed UTF-8: it is not scanned again.
bool parse_valid_utf8_value(std::string_view text, JsonValue& out);

// parse_value, then the object test.
bool parse_message(std::string_view bytes, JsonValue& out);

// The decoded text of a string member; any other kind counts as absent.
std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name);
// The value of a number member; any other kind counts as absent.
std::optional<double> number_member(const JsonValue& message, std::string_view name);

}  // namespace halvora
