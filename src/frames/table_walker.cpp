#include "frames/table_walker.h"

#include <array>
#include <charconv>

#include "frames/json_writer.h"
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
  if (type == nullptr || type->members.size() > MAX_TYPE_MEMBERS) return false;

  const std::optional<std::uint8_t> version = check_version(value, type->versions);
  if (!version) return false;
  char digits[3];
  const auto version_end = std::to_chars(digits, digits + sizeof digits, unsigned{*version}).ptr;

  // Every member is tested before anything is written: nothing leaves this function unless
  // every test passed.
  std::array<WrittenMember, 2 + MAX_TYPE_MEMBERS> written;
  std::string number_text;  // a type has at most one number member
  std::size_t count = 0;
  written[count++] = {"v", std::string_view(digits, version_end - digits), ValueForm::json};
  written[count++] = {"t", type->name, ValueForm::plain};
  for (const MemberRule& rule : type->members) {
    switch (rule.form) {
      case MemberForm::constant:
        written[count++] = {rule.name, rule.constant, ValueForm::plain};
        break;
      case MemberForm::string:
      case MemberForm::plain_string: {
        const std::optional<std::string_view> text = string_member(value, rule.name);
        if (!text || !rule.string_test(*text)) return false;
        written[count++] = {rule.name, *text,
                            rule.form == MemberForm::string ? ValueForm::quoted : ValueForm::plain};
        break;
      }
      case MemberForm::number: {
        const std::optional<double> number = number_member(value, rule.name);
        if (!number || !rule.number_test(*number)) return false;
        number_text = rule.number_text(*number);
        written[count++] = {rule.name, number_text, ValueForm::json};
        break;
      }
    }
  }
  write_message(std::span(written).first(count), out);
  return true;
}

}  // namespace halvora
