// The pieces the doctor's lines are made of: a fix must paste into a shell as it is, and a
// phrase must come out with exactly its values filled in.
#include "doctor/texts.h"

#include <gtest/gtest.h>

namespace halvora::texts {
namespace {

TEST(DoctorTexts, ShellWordPastesAsOneWord) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/user1/.config", "/home/user1/.config"},
      {"/home/user1/Library/Application Support", "'/home/user1/Library/Application Support'"},
      {"/tmp/it's", "'/tmp/it'\\''s'"},
      {"/tmp/$HOME", "'/tmp/$HOME'"},
      {"/tmp/a\nb", "'/tmp/a\\x0Ab'"},  // a line feed would split the line
      {"", "''"},
  };
  for (const auto& [path, word] : cases) EXPECT_EQ(shell_word(path), word) << path;
}

TEST(DoctorTexts, FillPutsInNamedValuesAndLeavesOtherText) {
  EXPECT_EQ(fill("chmod 700 {path}", {{"path", "/a"}}), "chmod 700 /a");
  EXPECT_EQ(fill("{a} and {b}, {a}", {{"a", "1"}, {"b", "2"}}), "1 and 2, 1");
  EXPECT_EQ(fill("no {such} value", {{"path", "/a"}}), "no {such} value");
  EXPECT_EQ(fill("unclosed {path", {{"path", "/a"}}), "unclosed {path");
  EXPECT_EQ(fill("{path}", {{"path", "{path}"}}), "{path}");  // values are not filled again
}

}  // namespace
}  // namespace halvora::texts
