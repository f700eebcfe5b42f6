/*
 * Checks a parsed JSON message against a table of types and rebuilds it member by member. Type and
 * version come first, because they decide which member rules apply. Testing and writing then share
 * one pass, so a false return can come after earlier members have already gone to the writer.
 */
#include "frames/message_table.h"

#include "frames/validators.h"

namespace halvora {

bool translate_message(const JsonValue& value, std::span<const MessageType> types,
                       std::string& out) {
  if (value.kind != JsonKind::object) return false;
  const std::optional<std::string_view> t = string_member(value, "t");
  if (!t) return false;

  const MessageType* type = nullptr;
  for (const MessageType& candidate : types) {
    if (candidate.name == *t) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) return false;

  // The versions are the matched type's own, so this has to follow the name search.
  const std::optional<std::uint8_t> version = check_version(value, type->versions);
  if (!version) return false;

  // Written as it is tested: nothing leaves this function unless every test passed.
  MessageWriter message(out);
  message.member("v", version_text(*version));
  message.quoted_member("t", type->name);
  for (const MemberRule& rule : type->members) {
    switch (rule.form) {
      case MemberForm::constant:
        message.quoted_member(rule.name, rule.constant);
        break;
      case MemberForm::string: {
        const std::optional<std::string_view> text = string_member(value, rule.name);
        // The test pointer is called unchecked and defaults to null, so each string rule must set
        // it.
        if (!text || !rule.string_test(*text)) return false;
        message.quoted_member(rule.name, *text);
        break;
      }
      case MemberForm::number: {
        const std::optional<double> number = number_member(value, rule.name);
        if (!number || !rule.number_test(*number)) return false;
        message.member(rule.name, rule.number_text(*number));
        break;
      }
    }
  }
  message.finish();
  return true;
}

}  // namespace halvora
