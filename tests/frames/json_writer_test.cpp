/*
 * Checks JSON writing in layers: string escaping first, then version numbers, then whole messages.
 * Expected texts are compared in full, so member order, escapes and the absence of whitespace all
 * count. One test also reads its text back through the parser, so both sides must agree on the
 * escapes.
 */
#include "frames/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/frames_helpers.h"
#include "support/json_text.h"

namespace halvora {
namespace {

using testing::cat;

TEST(JsonWriter, JsonQuoteEscapesExactlyTheTable) {
  // The string that starts with a NUL byte needs its explicit length of 3; built from the pointer
  // alone it would be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"\t\x01/", R"("\t\u0001/")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\x1F", R"("\u001f")"},
      {"\x7F", "\"\x7F\""},
      {"\"\\\b\f\n\r", R"("\"\\\b\f\n\r")"},
      {std::string("\0\x0B\x1A", 3), R"("\u0000\u000b\u001a")"},
      {"ab\ncd\"ef", R"("ab\ncd\"ef")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(json_quote(text), quoted) << ::testing::PrintToString(text);
    // Starting from "x" shows that this overload adds to the string instead of replacing it.
    std::string appended = "x";
    json_quote(appended, text);
    EXPECT_EQ(appended, "x" + quoted);
  }
}

TEST(JsonWriter, JsonQuoteRoundTripsEveryByte) {
  std::string all;
  // Stops at 0x7F because a lone byte from 0x80 up is not valid UTF-8.
  for (int byte = 1; byte < 0x80; ++byte) all.push_back(static_cast<char>(byte));
  const auto message = parse_message(cat("{\"s\":", json_quote(all), "}"));
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "s"), all);
}

TEST(JsonWriter, WritesVersionsAndMessagesWithoutWhitespace) {
  EXPECT_EQ(version_text(2), "2");
  EXPECT_EQ(version_text(3), "3");
  EXPECT_EQ(version_text(10), "10");
  EXPECT_EQ(version_text(255), "255");
  EXPECT_EQ(version_text(0), "0");
  const MemberList members = {
      {"v", version_text(3)}, {"t", json_quote("prove")}, {"sig", json_quote("S")}};
  EXPECT_EQ(write_message(members), R"({"v":3,"t":"prove","sig":"S"})");
  EXPECT_EQ(write_message(members).size(), 28u + 1);
  EXPECT_EQ(write_message({{"a\"b", "null"}}), R"({"a\"b":null})");
}

// Each form as the walker uses it: JSON copied, plain strings between quotes, other strings
// escaped; the text fills storage kept from a longer message exactly.
TEST(JsonWriter, WritesEachValueFormIntoReusedStorage) {
  // The 200 old characters outnumber either result, so leftovers would fail the comparison.
  std::string out(200, 'x');
  const WrittenMember members[] = {{"v", "3", ValueForm::json},
                                   {"t", "hello", ValueForm::plain},
                                   {"origin", "a\"b\n", ValueForm::quoted},
                                   {"n", "1.5", ValueForm::json}};
  write_message(members, out);
  EXPECT_EQ(out, R"({"v":3,"t":"hello","origin":"a\"b\n","n":1.5})");
  write_message({}, out);
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace halvora
