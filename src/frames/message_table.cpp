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

  // Written as it is tested: nothing leaves this function unless every test passed. The room
  // reserved fits a usual message and the line feed that the hub framing adds.
  MessageWriter message(256);
  message.member("v", version_text(*version));
  message.quoted_member("t", type->name);
  for (const MemberRule& rule : type->members) {
    switch (rule.form) {
      case MemberForm::constant:
        message.quoted_member(rule.name, rule.constant);
        break;
      case MemberForm::string: {
        const std::optional<std::string_view> text = string_member(value, rule.name);
        if (!text || !rule.string_test(*text)) return std::nullopt;
        message.quoted_member(rule.name, *text);
        break;
      }
      case MemberForm::number: {
        const std::optional<double> number = number_member(value, rule.name);
        if (!number || !rule.number_test(*number)) return std::nullopt;
        message.member(rule.name, rule.number_text(*number));
        break;
      }
    }
  }
  return std::move(message).finish();
}

}  // namespace halvora
