// docs/protocol.md is written for extension and hub developers; the parts of it marked
// "checked" must say exactly what the translation tables and word lists do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frames/replies.h"
#include "frames/requests.h"
#include "frames/word_lists.h"

namespace halvora {
namespace {

std::vector<std::string> document_lines() {
  const std::string path = std::string(HALVORA_SOURCE_DIR) + "/docs/protocol.md";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines after the marker "<!-- checked: WHAT -->" up to the next empty line.
std::vector<std::string> checked_block(const std::string& what) {
  const std::vector<std::string> lines = document_lines();
  const std::string marker = "<!-- checked: " + what + " -->";
  std::vector<std::string> block;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != marker) continue;
    for (++i; i < lines.size() && !lines[i].empty(); ++i) block.push_back(lines[i]);
    return block;
  }
  ADD_FAILURE() << "no marker " << marker;
  return block;
}

// The table rows of a block, after its header and separator.
std::vector<std::string> table_rows(const std::string& what) {
  std::vector<std::string> rows = checked_block(what);
  if (rows.size() >= 2) rows.erase(rows.begin(), rows.begin() + 2);
  return rows;
}

// The row the document must hold for `type`: name, versions, and every written member with
// its rule.
std::string row_of(const MessageType& type) {
  std::string versions;
  for (const std::uint8_t v : type.versions) {
    versions += (versions.empty() ? "" : ", ") + std::to_string(v);
  }
  std::string members = "`v`, `t`";
  for (const MemberRule& rule : type.members) {
    members += ", `" + std::string(rule.name) + "`";
    if (rule.form == MemberForm::constant) {
      members += " = `\"" + std::string(rule.constant) + "\"`";
    } else {
      members += " (" +
                 std::string(rule.form == MemberForm::number ? rule.number_rule->name
                                                             : rule.string_rule->name) +
                 ")";
    }
  }
  return "| `" + std::string(type.name) + "` | " + versions + " | " + members + " |";
}

std::vector<std::string> rows_of(std::span<const MessageType> types) {
  std::vector<std::string> rows;
  for (const MessageType& type : types) rows.push_back(row_of(type));
  return rows;
}

// The backquoted words of a block, in order.
std::vector<std::string> words_of(const std::string& what) {
  std::vector<std::string> words;
  for (const std::string& line : checked_block(what)) {
    for (std::size_t open = line.find('`'); open != std::string::npos;) {
      const std::size_t close = line.find('`', open + 1);
      words.push_back(line.substr(open + 1, close - open - 1));
      open = line.find('`', close + 1);
    }
  }
  return words;
}

template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& list) {
  return {list.begin(), list.end()};
}

TEST(ProtocolDocument, RequestTableIsTheTranslationTable) {
  EXPECT_EQ(table_rows("requests"), rows_of(browser_request_types()));
}

TEST(ProtocolDocument, ReplyTableIsTheTranslationTable) {
  EXPECT_EQ(table_rows("replies"), rows_of(hub_reply_types()));
}

TEST(ProtocolDocument, WordListsAreTheRelaysLists) {
  EXPECT_EQ(words_of("refusal reasons"), strings(REFUSAL_REASONS));
  EXPECT_EQ(words_of("seeding results"), strings(SEED_RESULTS));
}

}  // namespace
}  // namespace halvora
