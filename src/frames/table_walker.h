// The one rule engine behind both translations and the message checker. Each message type is
// described once, as data: its name, its accepted versions, and its members in written order.
// Each member names its rule, one record of the rule's name, its test and its explanation.
// The walker tests the members that are read in the written order (constant members are
// written, never read) and returns the rebuilt text or the first rule the message breaks; the
// relay only asks which of the two, the message checker words the broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frames/json_reader.h"

namespace halvora {

// Why a text or a number fails its rule, in words a developer can act on; nothing when it
// passes.
using Fault = std::optional<std::string>;

// A rule on a string member: its name as the protocol document writes it ("key", "nonce"), its
// yes-or-no test, and the test's explaining variant, which names the first part of the rule a
// text breaks.
struct StringRule {
  std::string_view name;
  bool (*test)(std::string_view);
  Fault (*explain)(std::string_view);
};

// A rule on a number member, and how an accepted number is written.
struct NumberRule {
  std::string_view name;
  bool (*test)(double);
  Fault (*explain)(double);
  std::string (*text)(double);
};

enum class MemberForm : std::uint8_t {
  string,        // a string member, passed through its rule, written with json_quote
  plain_string,  // the same, but the rule admits only characters JSON writes as themselves
                 // (a Base64 alphabet, a word list): copied between quotes
  number,        // a number member, passed through its rule, written with the rule's `text`
  constant,      // not read: `constant`, a plain word, is copied between quotes
};

struct MemberRule {
  std::string_view name;
  MemberForm form = MemberForm::string;
  const StringRule* string_rule = nullptr;
  const NumberRule* number_rule = nullptr;
  std::string_view constant = {};
};

// A string member passed through `rule`, written with escapes where it needs them.
constexpr MemberRule string_member_rule(std::string_view name, const StringRule& rule) {
  return {.name = name, .form = MemberForm::string, .string_rule = &rule};
}

// A string member passed through `rule`, which admits only characters JSON writes as
// themselves.
constexpr MemberRule plain_member_rule(std::string_view name, const StringRule& rule) {
  return {.name = name, .form = MemberForm::plain_string, .string_rule = &rule};
}

constexpr MemberRule number_member_rule(std::string_view name, const NumberRule& rule) {
  return {.name = name, .form = MemberForm::number, .number_rule = &rule};
}

constexpr MemberRule constant_member(std::string_view name, std::string_view word) {
  return {.name = name, .form = MemberForm::constant, .constant = word};
}

// The most members a type may have besides `v` and `t`.
inline constexpr std::size_t MAX_TYPE_MEMBERS = 6;

struct MessageType {
  std::string_view name;
  std::span<const std::uint8_t> versions;
  std::span<const MemberRule> members;  // after `v` and `t`, in written order
};

// True when every type of `types` has at most MAX_TYPE_MEMBERS members and at most one number
// member, as the walker's storage allows: checked on each table at compile time. (That every
// member read has its rule record is a test's: a record's address is not a constant to every
// compiler.)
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

// The rules a message can break, in the order they are tested.
enum class Broken : std::uint8_t {
  none,           // every rule holds: the rebuilt text is written
  not_object,     // the value is not an object
  type_absent,    // `t` is missing or not a string
  type_unknown,   // `t` names none of the types
  version,        // `v` is missing, not a number, or not a version of the type
  member_absent,  // a member the type reads is missing or of another kind
  member_rule,    // a member fails its rule
};

// The walker's answer. For a broken rule: the type once `t` has chosen one, the member (`t`,
// `v` or one of the type's), its rule, and the detail: the member as read (null when it is
// missing), which the message checker puts in words and the relay never looks at.
struct Walked {
  Broken broken = Broken::none;
  const MessageType* type = nullptr;
  std::string_view member;
  const MemberRule* rule = nullptr;
  const JsonMember* found = nullptr;

  bool accepted() const { return broken == Broken::none; }
};

// Object test, `t` among `types` (first exact match), version, each member's rule in order;
// then the rebuilt text, `v` first and `t` second, in `out` (its storage reused). When a rule
// is broken `out` holds nothing of use.
Walked translate_message(const JsonValue& value, std::span<const MessageType> types,
                         std::string& out);

}  // namespace halvora
