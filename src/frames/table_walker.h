// The one walker behind both translations. Each message type is described once, as data: its
// name, its accepted versions, and its members in written order. Members that are read are
// tested in that same order; constant members are written, never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "frames/json_reader.h"

namespace halvora {

enum class MemberForm : std::uint8_t {
  string,        // a string member, passed through `string_test`, written with json_quote
  plain_string,  // the same, but `string_test` admits only characters JSON writes as
                 // themselves (a Base64 alphabet, a word list): copied between quotes
  number,        // a number member, passed through `number_test`, written with `number_text`
  constant,      // not read: `constant`, a plain word, is copied between quotes
};

struct MemberRule {
  std::string_view name;
  MemberForm form = MemberForm::string;
  bool (*string_test)(std::string_view) = nullptr;
  bool (*number_test)(double) = nullptr;
  std::string (*number_text)(double) = nullptr;
  std::string_view constant = {};
};

// A string member passed through `test`, written with escapes where it needs them.
constexpr MemberRule string_rule(std::string_view name, bool (*test)(std::string_view)) {
  return {.name = name, .form = MemberForm::string, .string_test = test};
}

// A string member passed through `test`, which admits only characters JSON writes as
// themselves.
constexpr MemberRule plain_rule(std::string_view name, bool (*test)(std::string_view)) {
  return {.name = name, .form = MemberForm::plain_string, .string_test = test};
}

// The most members a type may have besides `v` and `t`.
inline constexpr std::size_t MAX_TYPE_MEMBERS = 6;

struct MessageType {
  std::string_view name;
  std::span<const std::uint8_t> versions;
  std::span<const MemberRule> members;  // after `v` and `t`, in written order
};

// True when every type of `types` has at most MAX_TYPE_MEMBERS members and at most one number
// member, as the walker's storage allows: checked on each table at compile time.
constexpr bool fits_walker(std::span<const MessageType> types) {
  for (const MessageType& type : types) {
    if (type.members.size() > MAX_TYPE_MEMBERS) return false;
    std::size_t numbers = 0;
    for (const MemberRule& rule : type.members) numbers += rule.form == MemberForm::number;
    if (numbers > 1) return false;
  }
  return true;
}

// The names translate_message reads from messages of `types`: `v`, `t`, and every member that
// is not a constant. A reader may drop every other member.
constexpr NameSet names_read(std::span<const MessageType> types) {
  NameSet names;
  names.add("v");
  names.add("t");
  for (const MessageType& type : types) {
    for (const MemberRule& rule : type.members) {
      if (rule.form != MemberForm::constant) names.add(rule.name);
    }
  }
  return names;
}

// Object test, `t` among `types` (first exact match), version, each member's test in order;
// then the rebuilt text, `v` first and `t` second, in `out` (its storage reused). False when any
// rule fails; `out` then holds nothing of use.
bool translate_message(const JsonValue& value, std::span<const MessageType> types,
                       std::string& out);

}  // namespace halvora
