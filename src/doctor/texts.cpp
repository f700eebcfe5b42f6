/*
 * Turns check results and raw values into the words the doctor prints. `entry_state` picks the
 * table row for a check's result, and `fill` puts values into that row's phrase or fix. The other
 * functions shape single values, such as paths, modes, counts and file types, for use in such
 * lines. Nothing here keeps state between calls.
 */
#include "doctor/texts.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace halvora::texts {

// Works in one pass from left to right and never scans an inserted value again, so a path that
// itself contains "{user}" comes out unchanged.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t open = pattern.find('{', at);
    const std::size_t close = open == std::string_view::npos ? open : pattern.find('}', open);
    // Without a closing brace no name can follow, so the rest is copied as it stands.
    if (close == std::string_view::npos) {
      out += pattern.substr(at);
      break;
    }
    out += pattern.substr(at, open - at);
    const std::string_view name = pattern.substr(open + 1, close - open - 1);
    const auto* value =
        std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
    // A brace that names nothing given is text (the origins' "<32 letters a-p>" has none).
    out += value != values.end() ? std::string_view(value->second)
                                 : pattern.substr(open, close - open + 1);
    at = close + 1;
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped; unsigned,
    // they pass through and UTF-8 text stays whole.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shell_word(std::string_view text) {
  // An empty text must be quoted too, or the word would vanish from the command.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:@%,=").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string out = "'";
  // A single quote cannot stand inside single quotes: close, escape, reopen, so it's becomes
  // 'it'\''s'.
  for (const char c : printable(text)) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string octal(mode_t bits, int digits) {
  char text[8];
  // `digits` is a minimum width: 050 with 3 digits gives "050".
  std::snprintf(text, sizeof text, "%0*o", digits, static_cast<unsigned>(bits));
  return text;
}

std::string counted(std::size_t n, std::string_view noun, std::string_view plural) {
  if (n == 1) return "1 " + std::string(noun);
  return std::to_string(n) + " " + (plural.empty() ? std::string(noun) + "s" : std::string(plural));
}

std::string_view file_type_name(mode_t type) {
  const auto* found = std::find_if(std::begin(FILE_TYPES), std::end(FILE_TYPES),
                                   [&](const Named<mode_t>& r) { return r.value == type; });
  // `row` dereferences its result unchecked, so a type without a row must be caught here and given
  // the row for 0.
  return found != std::end(FILE_TYPES) ? found->code : row(FILE_TYPES, mode_t{0}).code;
}

EntryState entry_state(const CheckResult& result) {
  switch (result.outcome) {
    case CheckOutcome::Passed:
      return EntryState::Ok;
    case CheckOutcome::PathHasNul:
      return EntryState::PathHasNul;
    case CheckOutcome::LstatFailed:
      return result.error == ENOENT ? EntryState::Missing : EntryState::Unexaminable;
    case CheckOutcome::WrongType:
      // `check_at` looks again without following links when a directory fails to open, so a link
      // arrives here as S_IFLNK.
      return result.file_type == S_IFLNK ? EntryState::SymbolicLink : EntryState::WrongType;
    case CheckOutcome::WrongOwner:
      return EntryState::WrongOwner;
    case CheckOutcome::ModeTooOpen:
      return EntryState::ModeTooOpen;
  }
  return EntryState::Unexaminable;
}

}  // namespace halvora::texts
