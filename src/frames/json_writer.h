// Writing the exact bytes of every message the relay sends: members in a given order, no
// whitespace anywhere, each value as its description says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The pieces of the writer, for a caller that sizes a whole message first and then fills it.
// The size of the JSON string literal of `text`, quotes included.
std::size_t quoted_size(std::string_view text);
// Writes the JSON string literal of `text` at `at`; returns the end of what was written.
char* quote_into(char* at, std::string_view text);
// Copies `text` to `at`; returns the end of the copy. Names and most values are short: up to
// 16 bytes are moved with two fixed-size copies that may overlap, which the compiler writes
// inline.
inline char* copy_into(char* at, std::string_view text) {
  const char* const from = text.data();
  const std::size_t n = text.size();
  const auto move = [&](auto word) {
    std::memcpy(&word, from, sizeof word);
    std::memcpy(at, &word, sizeof word);
    std::memcpy(&word, from + n - sizeof word, sizeof word);
    std::memcpy(at + n - sizeof word, &word, sizeof word);
  };
  if (n > 16) {
    std::memcpy(at, from, n);
  } else if (n >= 8) {
    move(std::uint64_t{});
  } else if (n >= 4) {
    move(std::uint32_t{});
  } else if (n > 0) {
    at[0] = from[0];
    at[n / 2] = from[n / 2];
    at[n - 1] = from[n - 1];
  }
  return at + n;
}

// The decimal digits of an accepted version.
std::string version_text(std::uint8_t version);

// "{", the members as "name":value joined by ",", "}", into `out` (its storage kept). The size
// is worked out first, so the text is written into storage of its final size in one pass.
void write_message(std::span<const WrittenMember> members, std::string& out);

}  // namespace halvora
