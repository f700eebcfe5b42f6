/*
 * Puts into words why a parsed JSON value does not fit the message tables, or returns nothing when
 * it fits. The two entry points at the end pick the tables, and one shared walk checks in turn the
 * object kind, the type in "t", the version in "v" and the members in table order, stopping at the
 * first fault. For a member, the rule's own test decides; the wording is looked up afterwards by
 * that test's address, so a test without wording is still reported, in general terms.
 */
#include "frames/message_faults.h"

#include <array>

#include "frames/field_faults.h"
#include "frames/json_writer.h"
#include "frames/replies.h"
#include "frames/requests.h"
#include "frames/validators.h"
#include "frames/word_lists.h"
#include "url/origin.h"

namespace halvora {
namespace {

// Each test a table names, with its name and its explaining variant: the tables stay exactly
// what the relay walks, and the words are found by the test they explain.
struct StringRuleWords {
  bool (*test)(std::string_view);
  std::string_view name;
  Fault (*explain)(std::string_view);
};
// The array size must equal the number of rows: a larger one would compile and add entries with
// null pointers.
constexpr std::array<StringRuleWords, 6> STRING_RULES = {{
    {valid_key, "key", explain_key},
    {valid_nonce, "nonce", explain_nonce},
    {valid_sig, "signature", explain_sig},
    {valid_origin, "origin", explain_origin},
    {is_refusal_reason, "refusal reason", explain_refusal_reason},
    {is_seed_result, "seeding result", explain_seed_result},
}};

struct NumberRuleWords {
  bool (*test)(double);
  std::string_view name;
  Fault (*explain)(double);
};
constexpr std::array<NumberRuleWords, 1> NUMBER_RULES = {{
    {valid_expires_in, "positive number", explain_expires_in},
}};

// Matches by function address, so a rule is found only if it holds the very function listed above.
// The result points into a constant table and stays valid; null means the test has no wording.
const StringRuleWords* string_words(const MemberRule& rule) {
  for (const StringRuleWords& words : STRING_RULES) {
    if (words.test == rule.string_test) return &words;
  }
  return nullptr;
}

const NumberRuleWords* number_words(const MemberRule& rule) {
  for (const NumberRuleWords& words : NUMBER_RULES) {
    if (words.test == rule.number_test) return &words;
  }
  return nullptr;
}

std::string_view kind_name(JsonKind kind) {
  switch (kind) {
    case JsonKind::null:
      return "null";
    case JsonKind::boolean:
      return "a boolean";
    case JsonKind::number:
      return "a number";
    case JsonKind::string:
      return "a string";
    case JsonKind::array:
      return "an array";
    case JsonKind::object:
      return "an object";
  }
  return "a value";
}

const JsonMember* find_member(const JsonValue& value, std::string_view name) {
  for (const JsonMember& member : value.members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// Why a member the rule needs as `kind` is not there: missing, or of another kind.
MessageFault absent(const JsonValue& value, std::string_view name, JsonKind kind) {
  const JsonMember* member = find_member(value, name);
  if (member == nullptr) return {std::string(name), "missing"};
  // Callers come here after a typed lookup returned nothing, so a member that does exist has
  // another kind. A "t" holding 5 gives "is a number, not a string"; one holding null counts as
  // present and gives "is null, not a string".
  return {std::string(name),
          "is " + std::string(kind_name(member->kind)) + ", not " + std::string(kind_name(kind))};
}

std::string names_of(std::span<const MessageType> types) {
  std::string text;
  for (const MessageType& type : types) {
    if (!text.empty()) text += ", ";
    text += quoted_text(type.name);
  }
  return text;
}

std::string versions_of(const MessageType& type) {
  std::string text;
  for (const std::uint8_t version : type.versions) {
    if (!text.empty()) text += ", ";
    text += version_text(version);
  }
  return text;
}

// An empty result means that the member passes, or that its form is not checked here.
std::optional<MessageFault> explain_member(const JsonValue& value, const MemberRule& rule) {
  const std::string name(rule.name);
  switch (rule.form) {
    case MemberForm::constant:
      // A constant member is accepted whatever the message holds for it, even when it is absent.
      return std::nullopt;
    case MemberForm::string:
    case MemberForm::plain_string: {
      const std::optional<std::string_view> text = string_member(value, rule.name);
      if (!text) return absent(value, rule.name, JsonKind::string);
      if (rule.string_test(*text)) return std::nullopt;
      const StringRuleWords* words = string_words(rule);
      // The test has already failed, so a fault must come out: value_or covers an explanation that
      // finds nothing to say, and the other branch a test that is not in the table.
      return MessageFault{name, words ? words->explain(*text).value_or("fails its test")
                                      : "fails its test"};
    }
    case MemberForm::number: {
      const std::optional<double> number = number_member(value, rule.name);
      if (!number) return absent(value, rule.name, JsonKind::number);
      if (rule.number_test(*number)) return std::nullopt;
      const NumberRuleWords* words = number_words(rule);
      return MessageFault{name, words ? words->explain(*number).value_or("fails its test")
                                      : "fails its test"};
    }
  }
  return std::nullopt;
}

}  // namespace

// `types` are the accepted messages and `kind` their noun; `other_types` and `other_kind` only add
// a hint when the name belongs to the opposite direction.
std::optional<MessageFault> explain_message(const JsonValue& value,
                                            std::span<const MessageType> types,
                                            std::string_view kind,
                                            std::span<const MessageType> other_types,
                                            std::string_view other_kind) {
  if (value.kind != JsonKind::object) {
    // The member name stays empty because the fault lies in the whole value, not in one member.
    return MessageFault{"", "the message is " + std::string(kind_name(value.kind)) +
                                ", not an object"};
  }
  const std::optional<std::string_view> t = string_member(value, "t");
  if (!t) {
    MessageFault fault = absent(value, "t", JsonKind::string);
    // Relies on the exact word that absent() uses for a member that is not there; a "t" of the
    // wrong kind keeps its own reason.
    if (fault.reason == "missing") fault.reason = "missing: every message names its type in \"t\"";
    return fault;
  }
  const MessageType* type = nullptr;
  for (const MessageType& candidate : types) {
    if (candidate.name == *t) {
      type = &candidate;
      break;
    }
  }
  if (type == nullptr) {
    std::string reason = quoted_text(*t) + " is not a " + std::string(kind) + " type (accepted: " +
                         names_of(types) + ")";
    // The message is refused either way; a reply name met among requests gets the extra ending "is
    // a reply, which the hub sends".
    for (const MessageType& other : other_types) {
      if (other.name == *t) reason += "; " + quoted_text(*t) + " is a " + std::string(other_kind);
    }
    return MessageFault{"t", reason};
  }

  // This has to follow the type lookup, since each type has its own accepted versions. The number
  // is read again only to word the fault: a "v" that is missing or not a number is reported as
  // such, any other is shown beside the accepted ones.
  if (!check_version(value, type->versions)) {
    const std::optional<double> v = number_member(value, "v");
    if (!v) return absent(value, "v", JsonKind::number);
    return MessageFault{"v", shown_number(*v) + " is not a version of " + quoted_text(type->name) +
                                 " (accepted: " + versions_of(*type) + ")"};
  }
  // Only members named by the table are looked at, so an additional member in the message is not
  // reported.
  for (const MemberRule& rule : type->members) {
    if (std::optional<MessageFault> fault = explain_member(value, rule)) return fault;
  }
  return std::nullopt;
}

std::optional<MessageFault> explain_request(const JsonValue& message) {
  return explain_message(message, browser_request_types(), "request", hub_reply_types(),
                         "reply, which the hub sends");
}

std::optional<MessageFault> explain_reply(const JsonValue& value) {
  return explain_message(value, hub_reply_types(), "reply", browser_request_types(),
                         "request, which the extension sends");
}

std::string_view rule_name(const MemberRule& rule) {
  switch (rule.form) {
    case MemberForm::constant:
      return "constant";
    case MemberForm::string:
    case MemberForm::plain_string:
      // A test without an entry leaves the switch and ends at "unnamed", so the result is never
      // empty for lack of wording.
      if (const StringRuleWords* words = string_words(rule)) return words->name;
      break;
    case MemberForm::number:
      if (const NumberRuleWords* words = number_words(rule)) return words->name;
      break;
  }
  return "unnamed";
}

}  // namespace halvora
