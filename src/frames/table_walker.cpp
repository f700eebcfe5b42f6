/*
 * Tests a parsed JSON message against a table of types and rebuilds it from what passed. The walk
 * settles the type, then the version, then each member, gathering views in a fixed local array;
 * the writer runs once, at the end. A failure returns early through one helper, with the type,
 * rule and member known by then, and leaves `out` untouched.
 */
#include "frames/table_walker.h"

#include <array>
#include <charconv>

#include "frames/json_writer.h"
#include "frames/validators.h"

namespace halvora {
namespace {

Walked broken(Broken what, const MessageType* type, std::string_view member,
              const MemberRule* rule, const JsonMember* found) {
  return {.broken = what, .type = type, .member = member, .rule = rule, .found = found};
}

}  // namespace

Walked translate_message(const JsonValue& value, std::span<const MessageType> types,
                         std::string& out) {
  if (value.kind != JsonKind::object) {
    return broken(Broken::not_object, nullptr, {}, nullptr, nullptr);
  }
  const JsonMember* const t = find_member(value, "t");
  if (t == nullptr || t->kind != JsonKind::string) {
    return broken(Broken::type_absent, nullptr, "t", nullptr, t);
  }

  const MessageType* type = nullptr;
  for (const MessageType& candidate : types) {
    if (NameSet::same_name(candidate.name, t->text)) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) return broken(Broken::type_unknown, nullptr, "t", nullptr, t);

  const JsonMember* const v = find_member(value, "v");
  // Compared as doubles against the type's list: with versions 2 and 3, a `v` of 2.0 gives 2,
  // while 2.5 matches nothing.
  const std::optional<std::uint8_t> version =
      v != nullptr && v->kind == JsonKind::number ? accepted_version(v->number, type->versions)
                                                  : std::nullopt;
  if (!version) return broken(Broken::version, type, "v", nullptr, v);
  // Three digits hold the largest uint8_t, 255; no terminator is written, so the end pointer gives
  // the length.
  char digits[3];
  const auto version_end = std::to_chars(digits, digits + sizeof digits, unsigned{*version}).ptr;

  // Every member is tested before anything is written: nothing leaves this function unless
  // every test passed.
  std::array<WrittenMember, 2 + MAX_TYPE_MEMBERS> written;
  // Declared outside the loop because `written` keeps a view of it until write_message runs; a
  // second number would overwrite the text behind the first view.
  std::string number_text;  // a type has at most one number member
  std::size_t count = 0;
  written[count++] = {"v", std::string_view(digits, version_end - digits), ValueForm::json};
  written[count++] = {"t", type->name, ValueForm::plain};
  for (const MemberRule& rule : type->members) {
    if (rule.form == MemberForm::constant) {
      written[count++] = {rule.name, rule.constant, ValueForm::plain};
      continue;
    }
    const JsonMember* const member = find_member(value, rule.name);
    if (rule.form == MemberForm::number) {
      if (member == nullptr || member->kind != JsonKind::number) {
        // A null `member` here means missing; a non-null one was present with the wrong kind.
        return broken(Broken::member_absent, type, rule.name, &rule, member);
      }
      if (!rule.number_rule->test(member->number)) {
        return broken(Broken::member_rule, type, rule.name, &rule, member);
      }
      number_text = rule.number_rule->text(member->number);
      written[count++] = {rule.name, number_text, ValueForm::json};
      continue;
    }
    if (member == nullptr || member->kind != JsonKind::string) {
      return broken(Broken::member_absent, type, rule.name, &rule, member);
    }
    if (!rule.string_rule->test(member->text)) {
      return broken(Broken::member_rule, type, rule.name, &rule, member);
    }
    written[count++] = {rule.name, member->text,
                        rule.form == MemberForm::string ? ValueForm::quoted : ValueForm::plain};
  }
  // Passes on only the filled slots: `v`, `t` and one per member, so four for a type with two
  // members.
  write_message(std::span(written).first(count), out);
  return {};
}

}  // namespace halvora
