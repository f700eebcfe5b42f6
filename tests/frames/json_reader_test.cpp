#include "frames/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "support/frames_helpers.h"
#include "support/json_text.h"

using namespace std::string_literals;

namespace halvora {
namespace {

using testing::cat;

const NameSet& names_v_t_sig() {
  static const NameSet names = [] {
    NameSet set;
    set.add("v");
    set.add("t");
    set.add("sig");
    return set;
  }();
  return names;
}

std::string nested(int levels) {
  // levels counts the object too, so 127 means one object around 126 arrays. The value has to be 2
  // or more: with 1 nothing follows the colon, and the text fails for a reason other than depth.
  return cat("{\"deep\":", std::string(levels - 1, '['), std::string(levels - 1, ']'), "}");
}

TEST(JsonReader, KeepsTopLevelMembersWithTheirKinds) {
  const auto message = parse_message(
      R"({"s":"text","n":-2.5,"i":7,"b":true,"z":null,"a":[1,{"x":"y"}],"o":{"t":"inner"}})");
  ASSERT_TRUE(message);
  ASSERT_EQ(message->members.size(), 7u);
  const JsonKind kinds[] = {JsonKind::string, JsonKind::number, JsonKind::number, JsonKind::boolean,
                            JsonKind::null,   JsonKind::array,  JsonKind::object};
  // Going by index also fixes the order of the members, which is that of the text. The array and
  // the object are recorded by kind, and the names inside them do not show up here.
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(message->members[i].kind, kinds[i]) << i;
  EXPECT_EQ(string_member(*message, "s"), "text");
  EXPECT_EQ(number_member(*message, "n"), -2.5);
  EXPECT_EQ(number_member(*message, "i"), 7);
  // Members of nested objects are not top-level members.
  EXPECT_FALSE(string_member(*message, "x"));
  EXPECT_FALSE(string_member(*message, "t"));
}

TEST(JsonReader, LastOccurrenceWins) {
  const auto message =
      parse_message(R"({"t":"prove","v":2,"t":"forget","v":3,"k":"a","k":5,"n":1,"n":"one"})");
  ASSERT_TRUE(message);
  // Four names, each written twice, leave four members. The kind follows the last value: n was 1
  // and ends as "one", so number_member finds nothing and does not fall back to the earlier
  // number.
  EXPECT_EQ(message->members.size(), 4u);
  EXPECT_EQ(string_member(*message, "t"), "forget");
  EXPECT_EQ(number_member(*message, "v"), 3);
  EXPECT_FALSE(string_member(*message, "k"));
  EXPECT_EQ(number_member(*message, "k"), 5);
  EXPECT_FALSE(number_member(*message, "n"));
  EXPECT_EQ(string_member(*message, "n"), "one");
}

TEST(JsonReader, NamesAreExactAfterUnescaping) {
  const auto message = parse_message(R"({"\u0074":"h\u0065llo","T":"x"," t":"y","é":"\u00e9"})");
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "t"), "hello");
  EXPECT_EQ(string_member(*message, "T"), "x");
  EXPECT_EQ(string_member(*message, " t"), "y");
  EXPECT_EQ(string_member(*message, "\xC3\xA9"), "\xC3\xA9");
  EXPECT_FALSE(string_member(*message, "t "));

  // With "T" as the one member there is no exact match that could hide a lookup that ignores case.
  const auto upper = parse_message(R"({"T":"hello"})");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(string_member(*upper, "t"));
}

TEST(JsonReader, MemberLookupIsByKind) {
  const auto message = parse_message(R"({"t":5,"v":"3","n":null,"o":{},"a":[]})");
  ASSERT_TRUE(message);
  EXPECT_FALSE(string_member(*message, "t"));
  EXPECT_FALSE(number_member(*message, "v"));
  // null, an object, an array and an absent name give the same empty result, so the lookups alone
  // cannot tell a wrong kind from a missing member.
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

TEST(JsonReader, AcceptsOneStrictValue) {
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
      {cat("{\"a\":1", std::string(400, '0'), "}"), false, false},
      {cat("{\"a\":1", std::string(400, '0'), "e-10}"), false, false},
      {"{\"a\":1e-400}", true, true},
      {nested(127), true, true},
      {nested(128), false, false},
  };
  for (const Text& c : cases) {
    JsonValue value;
    EXPECT_EQ(parse_value(c.input, value), c.value) << ::testing::PrintToString(c.input);
    EXPECT_EQ(parse_message(c.input, value), c.message) << ::testing::PrintToString(c.input);
  }
}

TEST(JsonReader, TopLevelKinds) {
  const std::pair<const char*, JsonKind> cases[] = {
      {"null", JsonKind::null},    {"false", JsonKind::boolean}, {"-0", JsonKind::number},
      {"\"s\"", JsonKind::string}, {"[[]]", JsonKind::array},    {"{\"a\":{}}", JsonKind::object},
  };
  for (const auto& [input, kind] : cases) {
    JsonValue value;
    ASSERT_TRUE(parse_value(input, value)) << input;
    EXPECT_EQ(value.kind, kind) << input;
    // The array [[]] has an element and still reports no members; the list is filled for objects
    // alone.
    EXPECT_EQ(value.members.size(), kind == JsonKind::object ? 1u : 0u) << input;
  }
}

struct Number {
  std::string literal;
  double value;
};

TEST(JsonReader, NumbersReadAsCorrectlyRoundedDoubles) {
  // 2^64 - 1 and 2^64 + 1 both read as 2^64, and 4.9e-324 reads as the nearest subnormal. The long
  // literals pass through huge or tiny digit strings on the way to ordinary results: 0. followed
  // by 400 zeros and 1e300 is 1e-401 times 1e300, which is 1e-101.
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
      {cat("1", std::string(400, '0'), "e-100"), 1e300},
      {cat("0.", std::string(500, '0'), "1e100"), 0},
      {cat("0.", std::string(400, '0'), "1e300"), 1e-101},
  };
  for (const Number& c : cases) {
    const auto message = parse_message(cat("{\"v\":", c.literal, "}"));
    ASSERT_TRUE(message) << c.literal;
    // Compares exactly and without a tolerance, so a result one step off the nearest double fails.
    // -1e-400 matches 0 with either sign, because -0 equals 0.
    EXPECT_EQ(number_member(*message, "v"), c.value) << c.literal;
  }
}

// An exponent beyond 31 bits, or one that passes them once the places the digits move the point
// are added, is read by its value like any other, whichever Boost.JSON release parses it: zero
// and underflowing values are numbers, an overflowing one is out of range. Older releases of the
// parser stop at such an exponent; later ones read on.
struct LongExponent {
  std::string literal;
  std::optional<double> value;  // none: the message is refused
};

TEST(JsonReader, ExponentsBeyondThirtyOneBitsReadByTheirValue) {
  const std::string thirty_zeros(30, '0');
  const LongExponent cases[] = {
      {"0e99999999999", 0},
      {"1e-99999999999", 0},
      {"1e-2147483648", 0},
      {"0.0e+9999999999", 0},
      {"-0E99999999999", 0},
      {"1.55e-2147483647", 0},  // the two fraction digits take it past 31 bits
      {cat("0.", thirty_zeros, "e2147483647"), 0},
      {cat("1", thirty_zeros, "e-2147483640"), 0},
      {"1e000000000000000000003", 1000},  // long, but a small value
      {"1e99999999999", std::nullopt},
      {"-1E+2147483648", std::nullopt},
      {"0.5e2147483648", std::nullopt},
      {cat("1", thirty_zeros, "e2147483640"), std::nullopt},  // the digits take it past 31 bits
  };
  for (const LongExponent& c : cases) {
    // In a member that is read, one that is not, and deep inside one; two in one message.
    const std::string texts[] = {
        cat("{\"v\":", c.literal, "}"),
        cat("{\"x\":", c.literal, ",\"v\":3}"),
        cat("{\"x\":[{\"y\":", c.literal, "}],\"z\":", c.literal, ",\"v\":3}"),
    };
    for (const std::string& text : texts) {
      const auto message = parse_message(text);
      ASSERT_EQ(message.has_value(), c.value.has_value()) << text;
      if (!message) continue;
      EXPECT_EQ(number_member(*message, "v"), text.starts_with("{\"v\"") ? *c.value : 3) << text;
    }
  }
  // Whatever else is wrong with a message is still found behind such an exponent.
  for (const char* text : {R"({"x":0e99999999999,})", R"({"x":0e99999999999,"y":1e400})",
                           R"({"x":1e-99999999999} x)", R"({"x":0e99999999999,"y":01})"}) {
    EXPECT_FALSE(parse_message(text)) << text;
  }
  JsonValue value;
  EXPECT_TRUE(parse_value("0e99999999999", value));
  EXPECT_EQ(value.kind, JsonKind::number);
}

TEST(JsonReader, RepairsInvalidUtf8BeforeParsing) {
  // Repair works on whole broken sequences: FF and C3 give one U+FFFD each, while the cut-off pair
  // E2 82 gives one for both bytes. The closing quotes survive, so the members that follow are
  // still read.
  const auto message = parse_message("{\"t\":\"hello\",\"junk\":\"\xFF\xC3\",\"w\":\"a\xE2\x82\"}");
  ASSERT_TRUE(message);
  EXPECT_EQ(string_member(*message, "t"), "hello");
  EXPECT_EQ(string_member(*message, "junk"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(string_member(*message, "w"), "a\xEF\xBF\xBD");
  // Outside a string a repaired byte is still no JSON.
  EXPECT_FALSE(parse_message("{\"t\":\"hello\"}\xFF"));
}

TEST(JsonReader, ReusedValueHoldsOnlyTheLatestMessage) {
  JsonValue value;
  ASSERT_TRUE(parse_message(R"({"a":"1","b":"2","c":{"d":"3"},"e":"4"})", value));
  ASSERT_TRUE(parse_message(R"({"e":5,"a":"x"})", value));
  // The first message left four members, so b and c would still be here if the list were not cut
  // back.
  ASSERT_EQ(value.members.size(), 2u);
  EXPECT_EQ(number_member(value, "e"), 5);
  EXPECT_EQ(string_member(value, "a"), "x");
  EXPECT_FALSE(string_member(value, "b"));
  ASSERT_TRUE(parse_value("[{\"a\":1}]", value));
  EXPECT_EQ(value.kind, JsonKind::array);
  EXPECT_TRUE(value.members.empty());
}

// The relay keeps only the names a message type reads. Whatever else a frame holds, and
// however many members come first, a name that is read is found, the last of its occurrences
// wins, and its kind is its own.
TEST(JsonReader, KeptNamesAreFoundBehindAnyOtherMembers) {
  NameSet keep;
  keep.add("t");
  keep.add("v");
  std::string others;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    // Each of the 40 members hides a "t" in a nested object, so a reader that matches names at any
    // depth would pick up a number. Each also ends in a comma, so another member has to follow.
    others += cat("\"", n, "\":{\"t\":", n, "},");
  }
  struct Case {
    std::string text;
    std::optional<std::string_view> t;
    std::optional<double> v;
  };
  const Case cases[] = {
      {cat("{", others, R"("t":"prove","v":3})"), "prove", 3},
      {cat(R"({"t":"hello","v":2,)", others, R"("t":"prove","v":3})"), "prove", 3},
      {cat(R"({"t":"hello",)", others, R"("\u0074":"seed","v":"3"})"), "seed", std::nullopt},
      {cat("{", others, R"("t":"x","t":5,"tt":"y","T":"z"})"), std::nullopt, std::nullopt},
      {cat("{", others, R"("v":3,"x":[{"v":1}],"v":[]})"), std::nullopt, std::nullopt},
  };
  // Shared by all the cases, so members left over from one text would show up in the next.
  JsonValue value;
  for (const Case& c : cases) {
    ASSERT_TRUE(parse_message(c.text, value, keep)) << c.text;
    EXPECT_EQ(string_member(value, "t"), c.t) << c.text;
    EXPECT_EQ(number_member(value, "v"), c.v) << c.text;
    // The same frame read with every name kept reads the same.
    JsonValue every;
    // Uses a fresh value and no name set: filtering may change which members are stored, but not
    // the answer for t or v.
    ASSERT_TRUE(parse_message(c.text, every));
    EXPECT_EQ(string_member(every, "t"), c.t) << c.text;
    EXPECT_EQ(number_member(every, "v"), c.v) << c.text;
  }
  // The nesting limit holds for dropped members as for kept ones.
  EXPECT_FALSE(parse_message(cat("{", others, R"("deep":)", nested(128).substr(8)), value, keep));
  // substr(8) cuts off {"deep": and leaves the arrays with the closing brace, which then ends the
  // outer object. nested(127) contributes 126 arrays, and with the object that makes 127 levels,
  // the deepest accepted. "deep" is not in keep, so the limit is tested on a member that is
  // dropped.
  EXPECT_TRUE(parse_message(cat("{", others, R"("deep":)", nested(127).substr(8)), value, keep));
}

// One member rule from the first member on: a name repeated after the eighth member takes its
// last value, whether the reader keeps it or keeps every name; a reader that drops it still
// reads the names it keeps right.
TEST(JsonReader, LastValueWinsPastTheEighthMember) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += cat("\"m", std::to_string(i), "\":", std::to_string(i), ",");
  // a stands at places 1, 11 and 13 of the 13 members, so it is first seen before the eighth and
  // repeated after it.
  const std::string text = cat(R"({"a":"1",)", eight, R"("t":"x","a":"2","v":3,"a":"3"})");
  NameSet with_a;
  with_a.add("a");
  with_a.add("t");
  with_a.add("v");
  NameSet without_a;
  without_a.add("t");
  without_a.add("v");
  struct Case {
    const char* what;
    // A reference, so the sets have to outlive the table; with_a and without_a are locals of this
    // test declared before it.
    const NameSet& names;
    std::optional<std::string_view> a;
  };
  const Case cases[] = {
      {"the name is read", with_a, "3"},
      {"every name is kept", EVERY_NAME, "3"},
      {"the name is dropped", without_a, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new reader for each case, then two messages through the same one, so that storage carried
    // over from the first could show in the second.
    JsonReader reader(c.names);
    JsonValue value;
    ASSERT_TRUE(reader.read_message(text, value)) << c.what;
    EXPECT_EQ(string_member(value, "a"), c.a) << c.what;
    EXPECT_EQ(string_member(value, "t"), "x") << c.what;
    EXPECT_EQ(number_member(value, "v"), 3) << c.what;
    // The same reader, its storage reused, reads the next message on its own.
    ASSERT_TRUE(reader.read_message(R"({"v":2,"a":"4","a":5})", value)) << c.what;
    EXPECT_EQ(number_member(value, "v"), 2) << c.what;
    // The second message has no t, so the "x" of the first must be gone.
    EXPECT_FALSE(string_member(value, "t")) << c.what;
    // a goes from the string "4" to the number 5 within this message, so it is found as a number
    // if kept and not at all if dropped.
    EXPECT_EQ(number_member(value, "a"), c.a ? std::optional<double>(5) : std::nullopt) << c.what;
  }
}

// One reader over a run of messages, as the relay reads a direction: names that come where the
// message before had them, then repeat, or leave that order, or follow a read that failed
// half-way, each keep one member with the value of their last occurrence.
TEST(JsonReader, NamesInTheOrderOfTheMessageBeforeStillTakeTheirLastValue) {
  struct Case {
    std::string_view text;
    bool parses;
    std::size_t members;
    std::optional<double> v;
    std::optional<std::string_view> t;
    std::optional<std::string_view> sig;
  };
  const Case cases[] = {
      {R"({"v":1,"t":"a","sig":"s"})", true, 3, 1, "a", "s"},
      {R"({"v":2,"t":"b","v":3})", true, 2, 3, "b", std::nullopt},
      {R"({"v":4,"t":"c","sig":"x","sig":"y"})", true, 3, 4, "c", "y"},
      {R"({"v":5,"t":"d","t":"e","v":6})", true, 2, 6, "e", std::nullopt},
      {R"({"t":"f","v":7,"t":"g"})", true, 2, 7, "g", std::nullopt},
      {R"({"t":"h","t":"i","v":8})", true, 2, 8, "i", std::nullopt},
      {R"({"t":"j","t":"k","v":)", false, 0, std::nullopt, std::nullopt, std::nullopt},
      {R"({"t":"l","t":"m","t":"n"})", true, 1, std::nullopt, "n", std::nullopt},
      {R"({"sig":"o","sig":"p"})", true, 1, std::nullopt, std::nullopt, "p"},
  };
  for (const NameSet* names : {&names_v_t_sig(), &EVERY_NAME}) {
    JsonReader reader(*names);
    JsonValue value;
    for (const Case& c : cases) {
      ASSERT_EQ(reader.read_message(c.text, value), c.parses) << c.text;
      if (!c.parses) continue;
      EXPECT_EQ(value.members.size(), c.members) << c.text;
      EXPECT_EQ(number_member(value, "v"), c.v) << c.text;
      EXPECT_EQ(string_member(value, "t"), c.t) << c.text;
      EXPECT_EQ(string_member(value, "sig"), c.sig) << c.text;
    }
  }
}

// The largest inputs the framing lets through: nothing crashes, nothing hangs.
TEST(JsonReader, LargeInputsStayBounded) {
  JsonValue value;
  EXPECT_FALSE(parse_value(std::string(4096, '['), value));
  EXPECT_FALSE(parse_value(std::string(4096, '{'), value));
  std::string many = "{";
  for (int i = 0; many.size() < 4000; ++i) many += cat("\"", std::to_string(i), "\":0,");
  many += "\"t\":\"x\"}";
  ASSERT_TRUE(parse_message(many, value));
  // t stands behind 514 members, named 0 to 513.
  EXPECT_EQ(string_member(value, "t"), "x");
  std::string same = "{";
  while (same.size() < 4000) same += "\"a\":[],";
  same += "\"a\":1}";
  ASSERT_TRUE(parse_message(same, value));
  EXPECT_EQ(value.members.size(), 1u);
  const std::string invalid = cat("{\"s\":\"", std::string(4080, '\xFF'), "\"}");
  ASSERT_TRUE(parse_message(invalid, value));
  // Decoded text can be larger than its input: each FF becomes the three bytes of U+FFFD, so 4080
  // bytes grow to 12240.
  EXPECT_EQ(string_member(value, "s")->size(), 3u * 4080);
  std::string escapes = "{\"s\":\"";
  while (escapes.size() < 4080) escapes += "\\u00e9";
  escapes += "\"}";
  ASSERT_TRUE(parse_message(escapes, value));
  // 6 bytes of opening and 679 escapes of 6 bytes reach 4080; each escape shrinks to two bytes,
  // 1358 in all.
  EXPECT_EQ(string_member(value, "s")->size(), 2u * 679);
}

// Long names and texts with escapes reach the builder in several parts.
TEST(JsonReader, LongEscapedTextsArriveWhole) {
  const std::string tail(5000, 'a');
  const std::string text = cat("x\\n", tail);  // as written: backslash, n
  const std::string decoded = cat("x\n", tail);
  JsonValue value;
  // The same long name comes first with a string and then with 1. One member is left only if both
  // names are put together completely before they are compared.
  ASSERT_TRUE(parse_message(cat("{\"", text, "\":\"", text, "\",\"", text, "\":1}"), value));
  ASSERT_EQ(value.members.size(), 1u);
  EXPECT_EQ(value.members[0].name, decoded);
  EXPECT_EQ(number_member(value, decoded), 1);
  ASSERT_TRUE(parse_message(cat("{\"k\":\"", text, "\"}"), value));
  EXPECT_EQ(string_member(value, "k"), decoded);
}

}  // namespace
}  // namespace halvora
