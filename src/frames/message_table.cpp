#include "frames/message_table.h"

#include "frames/validators.h"

namespace halvora {

std::optional<std::string> translate_message(const JsonValue& value,
                                             std::span<const MessageType> types) {
  if (value.kind != JsonKind::object) return std::nullopt;
  const std::optional<std::string_view> t = string_member(value, "t");
  if (!t) return std::nullopt;

  const MessageType* type = nullptr;
  for (const MessageType& candidate : types) {
    if (candidate.name == *t) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) return std::nullopt;

  const std::optional<std::uint8_t> version = check_version(value, type->versions);
  if (!version) return std::nullopt;

  MemberList members;
  members.reserve(2 + type->members.size());
  members.emplace_back("v", version_text(*version));
  members.emplace_back("t", json_quote(type->name));
  for (const MemberRule& rule : type->members) {
    switch (rule.form) {
      case MemberForm::constant:
        members.emplace_back(rule.name, json_quote(rule.constant));
        break;
      case MemberForm::string: {
        const std::optional<std::string_view> text = string_member(value, rule.name);
        if (!text || !rule.string_test(*text)) return std::nullopt;
        members.emplace_back(rule.name, json_quote(*text));
        break;
      }
      case MemberForm::number: {
        const std::optional<double> number = number_member(value, rule.name);
        if (!number || !rule.number_test(*number)) return std::nullopt;
        members.emplace_back(rule.name, rule.number_text(*number));
        break;
      }
    }
  }
  return write_message(members);
}

}  // namespace halvora
