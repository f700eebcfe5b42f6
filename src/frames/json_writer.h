// Writing the exact bytes of every message the relay sends: members in a given order, no
// whitespace anywhere, each value as its description says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvora {

// How a member's value is written.
enum class ValueForm : std::uint8_t {
  json,    // `value` is JSON text already (a number): copied as it is
  plain,   // a string of characters JSON writes as themselves (its test admits nothing else):
           // copied between quotation marks
  quoted,  // any string: written with json_quote
};

struct WrittenMember {
  std::string_view name;  // written as it is: names come from the message tables
  std::string_view value;
  ValueForm form = ValueForm::plain;
};

// Appends the JSON string literal of `text`, quotes included.
void json_quote(std::string& out, std::string_view text);

// The decimal digits of an accepted version.
std::string version_text(std::uint8_t version);

// "{", the members as "name":value joined by ",", "}", into `out` (its storage kept). The size
// is worked out first, so the text is written into storage of its final size in one pass.
void write_message(std::span<const WrittenMember> members, std::string& out);

}  // namespace halvora
