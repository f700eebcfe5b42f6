// What every fuzz target shares: a finding is an abort with a line saying which property broke,
// and the checks on a message the relay is about to write.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "frames/json_reader.h"
#include "frames/table_walker.h"
#include "support/frames_helpers.h"

namespace halvora::fuzz {

[[noreturn]] inline void broken(const char* property) {
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) broken(property);
}

inline bool same_value(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const JsonMember& x = a.members[i];
    const JsonMember& y = b.members[i];
    if (x.name != y.name || x.kind != y.kind || x.text != y.text || x.number != y.number) {
      return false;
    }
  }
  return true;
}

// A broken rule names its member, and a member that fails its rule has the rule's words for it.
inline void check_broken(const Walked& walked) {
  if (walked.accepted()) return;
  require(walked.broken == Broken::not_object || !walked.member.empty(),
          "a broken rule names its member");
  if (walked.broken != Broken::member_rule) return;
  const MemberRule& rule = *walked.rule;
  const bool explained = rule.form == MemberForm::number
                             ? rule.number_rule->explain(walked.found->number).has_value()
                             : rule.string_rule->explain(walked.found->text).has_value();
  require(explained, "a member that fails its rule is explained by it");
}

// A message the relay writes, built from `received`: one line of printable ASCII (every member
// it forwards has an ASCII alphabet), which parses back into an object whose every member holds
// what the received message held under that name. `added` names the one member the relay
// writes of its own (with its value), if any. `translate` must give the same text again for the
// re-parsed message: the translation of a translation is itself.
template <typename Translate>
void check_written(const std::string& written, const JsonValue& received,
                   std::string_view added_name, std::string_view added_value, Translate translate) {
  for (char c : written) require(c >= 0x20 && c <= 0x7E, "written text is printable ASCII");
  JsonValue reparsed;
  require(parse_value(written, reparsed), "written text parses");
  require(reparsed.kind == JsonKind::object, "written text is an object");
  require(written.starts_with("{\"v\":"), "v is written first");
  for (const JsonMember& member : reparsed.members) {
    if (member.name == added_name) {
      require(member.kind == JsonKind::string && member.text == added_value,
              "the relay's own member holds its constant");
    } else if (member.kind == JsonKind::string) {
      require(string_member(received, member.name) == member.text,
              "a written string is the received one");
    } else {
      require(member.kind == JsonKind::number, "written members are strings or numbers");
      require(number_member(received, member.name) == member.number,
              "a written number reads back as the received one");
    }
  }
  const std::optional<std::string> again = translate(reparsed);
  require(again == written, "translating the written message gives it again");
}

}  // namespace halvora::fuzz
