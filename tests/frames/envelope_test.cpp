/*
 * Checks how JSON messages are read and written. Literal texts go through parse_value, which takes
 * one JSON value of any kind, and parse_message, which takes an object alone; string_member and
 * number_member then look up its top-level members. The last tests go the other way through
 * json_quote, version_text and write_message, and one feeds quoted text back into the parser. join
 * and nested build the inputs that are too long or too deep to spell out.
 */
#include "frames/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>

using namespace std::string_literals;

namespace halvora {
namespace {

// Joins pieces with append (operator+ on a literal trips a false -Wrestrict in gcc 12).
std::string join(std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries of the call, such as std::string(400, '0'), which die when
  // the full expression ends. Copying into out is what lets the result outlive them.
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

std::string nested(int levels) {
  // The object is the first level and the arrays are the other levels - 1, so nested(3) gives
  // {"deep":[[]]}. levels must be at least 2: at 1 the member has no value, and at 0 the count -1
  // turns into a huge size and the string constructor throws.
  return join({"{\"deep\":", std::string(levels - 1, '['), std::string(levels - 1, ']'), "}"});
}

TEST(Envelope, KeepsTopLevelMembersWithTheirKinds) {
  const auto message = parse_message(
      R"({"s":"text","n":-2.5,"i":7,"b":true,"z":null,"a":[1,{"x":"y"}],"o":{"t":"inner"}})");
  ASSERT_TRUE(message);
  // A hard stop, because the loop below indexes members 0 to 6 and would run past the end of a
  // shorter list.
  ASSERT_EQ(message->members.size(), 7u);
  const JsonKind kinds[] = {JsonKind::string, JsonKind::number, JsonKind::number, JsonKind::boolean,
                            JsonKind::null,   JsonKind::array,  JsonKind::object};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(message->members[i].kind, kinds[i]) << i;
  EXPECT_EQ(string_member(*message, "s"), "text");
  EXPECT_EQ(number_member(*message, "n"), -2.5);
  EXPECT_EQ(number_member(*message, "i"), 7);
  // Members of nested objects are not top-level members.
  EXPECT_FALSE(string_member(*message, "x"));
  EXPECT_FALSE(string_member(*message, "t"));
}

TEST(Envelope, LastOccurrenceWins) {
  const auto message =
      parse_message(R"({"t":"prove","v":2,"t":"forget","v":3,"k":"a","k":5,"n":1,"n":"one"})");
  ASSERT_TRUE(message);
  // Eight members are written, but t, v, k and n each occur twice, so four remain. The later value
  // replaces the kind along with the content: k goes from "a" to 5 and is then found as a number
  // alone.
  EXPECT_EQ(message->members.size(), 4u);
  EXPECT_EQ(string_member(*message, "t"), "forget");
  EXPECT_EQ(number_member(*message, "v"), 3);
  EXPECT_FALSE(string_member(*message, "k"));
  EXPECT_EQ(number_member(*message, "k"), 5);
  EXPECT_FALSE(number_member(*message, "n"));
  EXPECT_EQ(string_member(*message, "n"), "one");
}

TEST(Envelope, NamesAreExactAfterUnescaping) {
  const auto message = parse_message(R"({"\u0074":"h\u0065llo","T":"x"," t":"y","é":"\u00e9"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "t"), "hello");
  EXPECT_EQ(string_member(*message, "T"), "x");
  EXPECT_EQ(string_member(*message, " t"), "y");
  EXPECT_EQ(string_member(*message, "\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(string_member(*message, "t "));

  const auto upper = parse_message(R"({"T":"hello"})");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(string_member(*upper, "t"));
}

TEST(Envelope, MemberLookupIsByKind) {
  const auto message = parse_message(R"({"t":5,"v":"3","n":null,"o":{},"a":[]})");
  ASSERT_TRUE(message);
  EXPECT_FALSE(string_member(*message, "t"));
  EXPECT_FALSE(number_member(*message, "v"));
  for (const char* name : {"n", "o", "a", "missing"}) {
    EXPECT_FALSE(string_member(*message, name)) << name;
    EXPECT_FALSE(number_member(*message, name)) << name;
  }
}

struct Text {
  std::string input;
  bool value;    // parse_value accepts
  bool message;  // parse_message accepts
};

TEST(Envelope, AcceptsOneStrictValue) {
  // Rows with a NUL byte need the s suffix: as plain C strings they would end at the NUL, and the
  // first of them would become the valid text {"a":1}. A number too large for a double is refused
  // even inside an array, while one too small is accepted. The 1 with 400 zeros and e-10 is 1e390,
  // still too large. nested(127) passes and nested(128) does not, which fixes the depth limit.
  const Text cases[] = {
      {"{}", true, true},
      {" \t\r\n{\"t\":\"x\"} \t\r\n", true, true},
      {"{\"a\":1} x", false, false},
      {"{\"a\":1}{}", false, false},
      {"{\"a\":1},", false, false},
      {"{\"a\":1}\f", false, false},
      {"{\"a\":1}\0"s, false, false},
      {"", false, false},
      {" ", false, false},
      {"{", false, false},
      {"[{\"t\":\"hello\"}]", true, false},
      {"\"{}\"", true, false},
      {"5", true, false},
      {"true", true, false},
      {"null", true, false},
      {"\xEF\xBB\xBF{}", false, false},  // a byte-order mark is not whitespace
      {"{\"a\":1,}", false, false},
      {"[1,]", false, false},
      {"{/*c*/}", false, false},
      {"{} // c", false, false},
      {"{'a':1}", false, false},
      {"{a:1}", false, false},
      {"{\"a\":01}", false, false},
      {"{\"a\":+1}", false, false},
      {"{\"a\":.5}", false, false},
      {"{\"a\":NaN}", false, false},
      {"{\"a\":\"tab\there\"}", false, false},
      {"{\"a\":\"nul\0\"}"s, false, false},
      {"{\"a\x1F\":1}", false, false},
      {"{\"a\":\"\x7F\"}", true, true},
      {"{\"a\":\"\\ud800\"}", false, false},
      {"{\"a\":\"\\udc00\"}", false, false},
      {"{\"a\":\"\\ud800x\"}", false, false},
      {"{\"a\":\"\\ud800\\u0041\"}", false, false},
      {"{\"a\":\"\\ud83d\\ude00\"}", true, true},
      {"{\"a\":\"\\x\"}", false, false},
      {"{\"a\":1e400}", false, false},
      {"{\"a\":[-1e400]}", false, false},
      {"1e400", false, false},
      {"{\"a\":1.7976931348623159e308}", false, false},
      {join({"{\"a\":1", std::string(400, '0'), "}"}), false, false},
      {join({"{\"a\":1", std::string(400, '0'), "e-10}"}), false, false},
      {"{\"a\":1e-400}", true, true},
      {nested(127), true, true},
      {nested(128), false, false},
  };
  for (const Text& c : cases) {
    JsonValue value;
    EXPECT_EQ(parse_value(c.input, value), c.value) << ::testing::PrintToString(c.input);
    // The same value is parsed into twice, so parse_message starts from whatever parse_value left
    // there.
    EXPECT_EQ(parse_message(c.input, value), c.message) << ::testing::PrintToString(c.input);
  }
}

TEST(Envelope, TopLevelKinds) {
  const std::pair<const char*, JsonKind> cases[] = {
      {"null", JsonKind::null},    {"false", JsonKind::boolean}, {"-0", JsonKind::number},
      {"\"s\"", JsonKind::string}, {"[[]]", JsonKind::array},    {"{\"a\":{}}", JsonKind::object},
  };
  for (const auto& [input, kind] : cases) {
    JsonValue value;
    ASSERT_TRUE(parse_value(input, value)) << input;
    EXPECT_EQ(value.kind, kind) << input;
    EXPECT_EQ(value.members.size(), kind == JsonKind::object ? 1u : 0u) << input;
  }
}

struct Number {
  std::string literal;
  double value;
};

TEST(Envelope, NumbersReadAsCorrectlyRoundedDoubles) {
  // 2^53 + 1 has no double of its own and reads as 2^53; 2e-324 is less than half of the smallest
  // subnormal, about 4.94e-324, and reads as 0. The last rows need digits and exponent combined
  // before the range is judged: 1 with 400 zeros and e-100 is 1e300, and 0. with 400 zeros before
  // 1e300 is 1e-101.
  const Number cases[] = {
      {"3", 3},
      {"3.0", 3},
      {"3e0", 3},
      {"30E-1", 3},
      {"0.3e+1", 3},
      {"-2", -2},
      {"9999999999999999e-16", 0.9999999999999999},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"4.9e-324", 4.9406564584124654e-324},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"9007199254740993", 9007199254740992.0},  // beyond 2^53: the nearest double
      {"18446744073709551615", 18446744073709551616.0},
      {"-9223372036854775808", -9223372036854775808.0},
      {"18446744073709551617", 18446744073709551616.0},
      {"1e-400", 0},
      {"-1e-400", 0},
      {"2e-324", 0},
      {join({"1", std::string(400, '0'), "e-100"}), 1e300},
      {join({"0.", std::string(500, '0'), "1e100"}), 0},
      {join({"0.", std::string(400, '0'), "1e300"}), 1e-101},
  };
  for (const Number& c : cases) {
    const auto message = parse_message(join({"{\"v\":", c.literal, "}"}));
    ASSERT_TRUE(message) << c.literal;
    EXPECT_EQ(number_member(*message, "v"), c.value) << c.literal;
  }
}

// Exponents of more than ten digits are beyond the parser's grammar limits, whatever the value.
TEST(Envelope, ExponentsBeyondThirtyOneBitsReject) {
  // Each exponent has eleven digits. The last two literals are as good as 0, yet 1e-400 is
  // accepted and these are not, so the refusal does not come from the size of the number.
  for (const char* literal : {"1e99999999999", "1e-99999999999", "0e99999999999"}) {
    EXPECT_FALSE(parse_message(join({"{\"v\":", literal, "}"}))) << literal;
  }
}

TEST(Envelope, RepairsInvalidUtf8BeforeParsing) {
  // FF cannot start a sequence and C3 lacks its second byte, so each becomes one U+FFFD, written
  // EF BF BD. E2 82 is a three-byte sequence cut short, and its two bytes together become a single
  // U+FFFD.
  const auto message = parse_message("{\"t\":\"hello\",\"junk\":\"\xFF\xC3\",\"w\":\"a\xE2\x82\"}");
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "t"), "hello");
  EXPECT_EQ(string_member(*message, "junk"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(string_member(*message, "w"), "a\xEF\xBF\xBD");
  // Outside a string a repaired byte is still no JSON.
  EXPECT_FALSE(parse_message("{\"t\":\"hello\"}\xFF"));
}

TEST(Envelope, ReusedValueHoldsOnlyTheLatestMessage) {
  JsonValue value;
  ASSERT_TRUE(parse_message(R"({"a":"1","b":"2","c":{"d":"3"},"e":"4"})", value));
  ASSERT_TRUE(parse_message(R"({"e":5,"a":"x"})", value));
  ASSERT_EQ(value.members.size(), 2u);
  EXPECT_EQ(number_member(value, "e"), 5);
  EXPECT_EQ(string_member(value, "a"), "x");
  EXPECT_FALSE(string_member(value, "b"));
  // A value that is not an object has to clear the old members as well, and the a inside the array
  // must not surface as one.
  ASSERT_TRUE(parse_value("[{\"a\":1}]", value));
  EXPECT_EQ(value.kind, JsonKind::array);
  EXPECT_TRUE(value.members.empty());
}

// The largest inputs the framing lets through: nothing crashes, nothing hangs.
TEST(Envelope, LargeInputsStayBounded) {
  JsonValue value;
  EXPECT_FALSE(parse_value(std::string(4096, '['), value));
  EXPECT_FALSE(parse_value(std::string(4096, '{'), value));
  std::string many = "{";
  // The names 0 to 513 fit before the text reaches 4000 bytes, so t has to be found behind 514
  // other members.
  for (int i = 0; many.size() < 4000; ++i) many += join({"\"", std::to_string(i), "\":0,"});
  many += "\"t\":\"x\"}";
  ASSERT_TRUE(parse_message(many, value));
  EXPECT_EQ(string_member(value, "t"), "x");
  std::string same = "{";
  while (same.size() < 4000) same += "\"a\":[],";
  same += "\"a\":1}";
  ASSERT_TRUE(parse_message(same, value));
  // The name a occurs 573 times, 572 times with [] and once with 1, and still takes one place.
  EXPECT_EQ(value.members.size(), 1u);
  const std::string invalid = join({"{\"s\":\"", std::string(4080, '\xFF'), "\"}"});
  ASSERT_TRUE(parse_message(invalid, value));
  EXPECT_EQ(string_member(value, "s")->size(), 3u * 4080);
  std::string escapes = "{\"s\":\"";
  while (escapes.size() < 4080) escapes += "\\u00e9";
  escapes += "\"}";
  ASSERT_TRUE(parse_message(escapes, value));
  // The text starts with 6 bytes and each escape adds 6, so the loop ends at exactly 4080 after
  // 679 escapes. Each decodes to the two bytes of é.
  EXPECT_EQ(string_member(value, "s")->size(), 2u * 679);
}

// Long names and texts with escapes reach the builder in several parts.
TEST(Envelope, LongEscapedTextsArriveWhole) {
  const std::string tail(5000, 'a');
  const std::string text = join({"x\\n", tail});  // as written: backslash, n
  const std::string decoded = join({"x\n", tail});
  JsonValue value;
  // The long name occurs twice, so the second one replaces the first only if all 5002 decoded
  // bytes are gathered before names are compared.
  ASSERT_TRUE(parse_message(join({"{\"", text, "\":\"", text, "\",\"", text, "\":1}"}), value));
  ASSERT_EQ(value.members.size(), 1u);
  EXPECT_EQ(value.members[0].name, decoded);
  EXPECT_EQ(number_member(value, decoded), 1);
  ASSERT_TRUE(parse_message(join({"{\"k\":\"", text, "\"}"}), value));
  EXPECT_EQ(string_member(value, "k"), decoded);
}

TEST(Envelope, JsonQuoteEscapesExactlyTheTable) {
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
    std::string appended = "x";
    // This overload appends, so the "x" already in the string must survive.
    json_quote(appended, text);
    EXPECT_EQ(appended, "x" + quoted);
  }
}

TEST(Envelope, JsonQuoteRoundTripsEveryByte) {
  std::string all;
  // Stops before 0x80, since such a byte alone is not UTF-8 and the parser would replace it with
  // U+FFFD.
  for (int byte = 1; byte < 0x80; ++byte) all.push_back(static_cast<char>(byte));
  const auto message = parse_message(join({"{\"s\":", json_quote(all), "}"}));
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "s"), all);
}

TEST(Envelope, WritesVersionsAndMessagesWithoutWhitespace) {
  EXPECT_EQ(version_text(2), "2");
  EXPECT_EQ(version_text(3), "3");
  EXPECT_EQ(version_text(10), "10");
  EXPECT_EQ(version_text(255), "255");
  EXPECT_EQ(version_text(0), "0");
  // A member's value is JSON text that goes in as it stands, so strings pass through json_quote
  // first. Names are given raw and quoted by write_message, as the last check shows.
  const MemberList members = {
      {"v", version_text(3)}, {"t", json_quote("prove")}, {"sig", json_quote("S")}};
  EXPECT_EQ(write_message(members), R"({"v":3,"t":"prove","sig":"S"})");
  // 29 bytes: two braces, two commas, and members of 5, 11 and 9 bytes.
  EXPECT_EQ(write_message(members).size(), 28u + 1);
  EXPECT_EQ(write_message({{"a\"b", "null"}}), R"({"a\"b":null})");
}

}  // namespace
}  // namespace halvora
