// The one walker behind both translations. Each message type is described once, as data: its
// name, its accepted versions, and its members in written order. Members that are read are
// tested in that same order; constant members are written, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frames/envelope.h"

namespace halvora {

enum class MemberForm : std::uint8_t {
  string,    // a string member, passed through `string_test`, written with json_quote
  number,    // a number member, passed through `number_test`, written with `number_text`
  constant,  // not read: `constant` is written with json_quote
};

struct MemberRule {
  std::string_view name;
  MemberForm form = MemberForm::string;
  bool (*string_test)(std::string_view) = nullptr;
  bool (*number_test)(double) = nullptr;
  std::string (*number_text)(double) = nullptr;
  std::string_view constant = {};
};

// The usual member: a string passed through `test`.
constexpr MemberRule string_rule(std::string_view name, bool (*test)(std::string_view)) {
  return {.name = name, .form = MemberForm::string, .string_test = test};
}

struct MessageType {
  std::string_view name;
  std::span<const std::uint8_t> versions;
  std::span<const MemberRule> members;  // after `v` and `t`, in written order
};

// Object test, `t` among `types` (first exact match), version, each member's test in order;
// then the rebuilt text, `v` first and `t` second, in `out` (its storage reused). False when any
// rule fails; `out` then holds nothing of use.
bool translate_message(const JsonValue& value, std::span<const MessageType> types,
                       std::string& out);

}  // namespace halvora
