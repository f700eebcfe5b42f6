// The JSON message envelope shared by both directions: parsing one received message into the
// few things the protocol reads (its top-level kind and top-level members), member lookup, and
// the exact bytes of every message the relay writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// One parsed value. For an object, `members` holds each name once: the last occurrence wins.
struct JsonValue {
  JsonKind kind = JsonKind::null;
  std::vector<JsonMember> members;
};

// Repair-decodes `bytes` as UTF-8 and parses exactly one strict JSON value of any kind
// (at most 127 levels of nesting). Reuses `out`'s storage. False rejects.
bool parse_value(std::string_view bytes, JsonValue& out);

// parse_value, then the object test.
bool parse_message(std::string_view bytes, JsonValue& out);
std::optional<JsonValue> parse_message(std::string_view bytes);

// The decoded text of a string member; any other kind counts as absent.
std::optional<std::string_view> string_member(const JsonValue& message, std::string_view name);
// The value of a number member; any other kind counts as absent.
std::optional<double> number_member(const JsonValue& message, std::string_view name);

// Appends the JSON string literal of `text`, quotes included.
void json_quote(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

// The decimal digits of an accepted version.
std::string version_text(std::uint8_t version);

// Members of an outgoing message in written order: (name, value text that is already JSON).
using MemberList = std::vector<std::pair<std::string_view, std::string>>;

// "{", the members as quoted name ":" value joined by ",", "}": no whitespace anywhere.
std::string write_message(const MemberList& members);

// write_message one member at a time, straight into `out` (emptied first, its storage kept).
class MessageWriter {
 public:
  explicit MessageWriter(std::string& out);

  // A member whose value text is already JSON.
  void member(std::string_view name, std::string_view value_text);
  // A member whose value is `text`, written with json_quote.
  void quoted_member(std::string_view name, std::string_view text);
  // Closes the object.
  void finish();

 private:
  void name(std::string_view name);

  std::string& out_;
};

}  // namespace halvora
