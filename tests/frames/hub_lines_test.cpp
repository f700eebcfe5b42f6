#include "frames/hub_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvora {
namespace {

// A JSON line of exactly `size` bytes (at least 8): a one-member object padded with spaces
// inside its string.
std::string line_of(std::size_t size) { return R"({"t":")" + std::string(size - 8, ' ') + R"("})"; }

// A JSON string holding `count` bytes 0xFF, each of which repair turns into three bytes.
std::string ill_formed_string(std::size_t count) { return '"' + std::string(count, '\xFF') + '"'; }

std::vector<std::string> types(const std::vector<JsonValue>& values) {
  std::vector<std::string> names;
  for (const JsonValue& value : values) {
    names.emplace_back(string_member(value, "t").value_or("?"));
  }
  return names;
}

struct Case {
  const char* what;
  std::string read;
  bool ok;
  std::size_t values;  // when ok
  std::size_t rest;    // bytes left in the buffer, when ok
};

TEST(TakeLines, OneRead) {
  const Case cases[] = {
      {"nothing", "", true, 0, 0},
      {"two lines", "{\"t\":\"a\"}\n{\"t\":\"b\"}\n", true, 2, 0},
      {"a line and a rest", "{\"t\":\"a\"}\n{\"t\":", true, 1, 5},
      {"carriage return before the line feed", "{\"t\":\"a\"}\r\n", true, 1, 0},
      {"whitespace around the value", " \t{\"t\":\"a\"} \n", true, 1, 0},
      {"any kind of value", "[1,2]\n\"s\"\nnull\n", true, 3, 0},
      {"4096-byte line", line_of(4096) + "\n", true, 1, 0},
      {"4097-byte line", line_of(4097) + "\n", false, 0, 0},
      {"4096-byte rest", line_of(4096), true, 0, 4096},
      {"4097-byte rest", line_of(4097), false, 0, 0},
      {"4097-byte rest behind a line", "1\n" + line_of(4097), false, 0, 0},
      {"empty line", "{\"t\":\"a\"}\n\n{\"t\":\"b\"}\n", false, 0, 0},
      {"line of blanks", "  \r\n", false, 0, 0},
      {"two objects on one line", "{\"t\":\"a\"}{\"t\":\"b\"}\n", false, 0, 0},
      {"bad line after a good one", "{\"t\":\"a\"}\n{\"t\":}\n", false, 0, 0},
      {"1500 bytes of 0xFF", std::string(1500, '\xFF') + "\n", false, 0, 0},
      // Repair makes each 0xFF three bytes: 3 * 1364 + 2 = 4094 fits, 3 * 1365 + 2 = 4097 not.
      {"ill-formed text within the limit once decoded", ill_formed_string(1364) + "\n", true, 1, 0},
      {"ill-formed text over the limit once decoded", ill_formed_string(1365) + "\n", false, 0, 0},
      {"short ill-formed text", ill_formed_string(100) + "\n", true, 1, 0},
      {"1500 bytes of valid text", '"' + std::string(1498, 'x') + "\"\n", true, 1, 0},
  };
  for (const Case& c : cases) {
    std::string buffer = c.read;
    std::vector<JsonValue> out(2);  // stale values from an earlier read never come back
    EXPECT_EQ(take_lines(buffer, out), c.ok) << c.what;
    EXPECT_EQ(out.size(), c.ok ? c.values : 0) << c.what;
    if (c.ok) {
      EXPECT_EQ(buffer.size(), c.rest) << c.what;
    }
  }
}

TEST(TakeLines, KeepsLineOrderAndCarriesARestToTheNextRead) {
  std::string buffer = "{\"t\":\"a\"}\n{\"t\":\"b\"}\n{\"t\":";
  std::vector<JsonValue> out;
  ASSERT_TRUE(take_lines(buffer, out));
  EXPECT_EQ(types(out), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(buffer, "{\"t\":");

  buffer += "\"c\"";
  ASSERT_TRUE(take_lines(buffer, out));
  EXPECT_TRUE(out.empty());

  buffer += "}\n";
  ASSERT_TRUE(take_lines(buffer, out));
  EXPECT_EQ(types(out), (std::vector<std::string>{"c"}));
  EXPECT_EQ(buffer, "");
}

}  // namespace
}  // namespace halvora
