#include "frames/table_walker.h"

#include <array>
#include <charconv>
#include <vector>

#include "frames/json_writer.h"
#include "frames/validators.h"

namespace halvora {
namespace {

Walked broken(Broken what, const MessageType* type, std::string_view member,
              const MemberRule* rule, const JsonMember* found) {
  return {.broken = what, .type = type, .member = member, .rule = rule, .found = found};
}

// The member named `name`: first the one at `from`, then all of them; `from` moves past the
// member found. Senders mostly write the members in the order they are read here, so the first
// name looked at is most often the one. A reader keeps each name once, so where the search
// starts does not change what it finds.
[[gnu::noinline]] const JsonMember* find_anywhere(const JsonValue& value, std::string_view name,
                                                  std::size_t& from) {
  for (std::size_t i = 0; i < value.members.size(); ++i) {
    if (NameSet::same_name(value.members[i].name, name)) {
      from = i + 1;
      return &value.members[i];
    }
  }
  return nullptr;
}

[[gnu::always_inline]] inline const JsonMember* find_from(const JsonValue& value,
                                                          std::string_view name,
                                                          std::size_t& from) {
  if (from < value.members.size() &&
      NameSet::same_name_expected(value.members[from].name, name)) {
    return &value.members[from++];
  }
  return find_anywhere(value, name, from);
}

}  // namespace

Walked translate_message(const JsonValue& value, std::span<const MessageType> types,
                         std::string& out) {
  if (value.kind != JsonKind::object) {
    return broken(Broken::not_object, nullptr, {}, nullptr, nullptr);
  }
  // Looked up in the order senders write them; tested in the order of the rules.
  std::size_t next = 0;
  const JsonMember* const v = find_from(value, "v", next);
  const JsonMember* const t = find_from(value, "t", next);
  if (t == nullptr || t->kind != JsonKind::string) {
    return broken(Broken::type_absent, nullptr, "t", nullptr, t);
  }

  const MessageType* type = nullptr;
  // Type names are of four to sixteen bytes, so most are compared as two words.
  for (const MessageType& candidate : types) {
    if (NameSet::same_name_expected(candidate.name, t->text)) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) return broken(Broken::type_unknown, nullptr, "t", nullptr, t);

  const std::optional<std::uint8_t> version =
      v != nullptr && v->kind == JsonKind::number ? accepted_version(v->number, type->versions)
                                                  : std::nullopt;
  if (!version) return broken(Broken::version, type, "v", nullptr, v);
  const unsigned version_number = *version;
  const std::size_t digits = version_number < 10 ? 1 : version_number < 100 ? 2 : 3;

  // Every member is tested before anything is written: nothing leaves this function unless
  // every test passed. The size of the text is counted on the way.
  constexpr std::string_view OPENING = R"({"v":)";
  constexpr std::string_view TYPE_NAME = R"(,"t":")";
  std::size_t size = OPENING.size() + digits + TYPE_NAME.size() + type->name.size() + 2;
  // The string members found, by the rule's place (only those places are read), and one bit per
  // place whose string needs escapes.
  std::array<const JsonMember*, MAX_TYPE_MEMBERS> strings;
  unsigned escaped = 0;
  std::string number_text;  // a type has at most one number member
  for (std::size_t i = 0; i < type->members.size(); ++i) {
    const MemberRule& rule = type->members[i];
    size += rule.name.size() + 4;  // ,"name":
    if (rule.form == MemberForm::constant) {
      size += rule.constant.size() + 2;
      continue;
    }
    const JsonMember* const member = find_from(value, rule.name, next);
    if (rule.form == MemberForm::number) {
      if (member == nullptr || member->kind != JsonKind::number) {
        return broken(Broken::member_absent, type, rule.name, &rule, member);
      }
      if (!rule.number_rule->test(member->number)) {
        return broken(Broken::member_rule, type, rule.name, &rule, member);
      }
      number_text = rule.number_rule->text(member->number);
      size += number_text.size();
      continue;
    }
    if (member == nullptr || member->kind != JsonKind::string) {
      return broken(Broken::member_absent, type, rule.name, &rule, member);
    }
    if (!rule.string_rule->test(member->text)) {
      return broken(Broken::member_rule, type, rule.name, &rule, member);
    }
    strings[i] = member;
    std::size_t value_size = member->text.size() + 2;
    if (rule.form == MemberForm::string) {
      value_size = quoted_size(member->text);
      // Nothing to escape, most often: copied between quotes, not scanned again.
      escaped |= static_cast<unsigned>(value_size != member->text.size() + 2) << i;
    }
    size += value_size;
  }

  // `v` first and `t` second, then the members in the type's order, as write_message writes
  // them: straight into storage of the final size.
  out.resize(size);
  char* at = copy_into(out.data(), OPENING);
  at = std::to_chars(at, at + digits, version_number).ptr;
  at = copy_into(at, TYPE_NAME);
  at = copy_into(at, type->name);
  *at++ = '"';
  for (std::size_t i = 0; i < type->members.size(); ++i) {
    const MemberRule& rule = type->members[i];
    at[0] = ',';
    at[1] = '"';
    at = copy_into(at + 2, rule.name);
    at[0] = '"';
    at[1] = ':';
    at += 2;
    switch (rule.form) {
      case MemberForm::number:
        at = copy_into(at, number_text);
        break;
      case MemberForm::string:
        if ((escaped >> i & 1) != 0) {
          at = quote_into(at, strings[i]->text);
          break;
        }
        [[fallthrough]];
      case MemberForm::plain_string:
        *at++ = '"';
        at = copy_into(at, strings[i]->text);
        *at++ = '"';
        break;
      case MemberForm::constant:
        *at++ = '"';
        at = copy_into(at, rule.constant);
        *at++ = '"';
        break;
    }
  }
  *at = '}';
  return {};
}

}  // namespace halvora
