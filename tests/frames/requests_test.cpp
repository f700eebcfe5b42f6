/*
 * Builds JSON requests, passes them through translate_request and compares the hub message that
 * comes back, or expects none. request and hello_members assemble the text; the local translate
 * parses it and hands the value on, so each test deals only in strings and optionals. The tests go
 * from the exact output of each type, through input that is reordered or carries extras, to the
 * versions each type accepts and the members it refuses. The shared constants pass in the first
 * test, which lets later cases spoil one member at a time.
 */
#include "frames/requests.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/frames_helpers.h"
#include "support/json_text.h"
#include "support/member_values.h"

namespace halvora {
namespace {

const std::string& PK = testing::kKey;
const std::string& CNONCE = testing::kNonce;
const std::string& CODE = testing::kCode;
const std::string ORIGIN = "https://example.com";
const std::string& SIG = testing::kSig;

using testing::cat;
using testing::member;

// A request as the extension writes it: `v` and `t` first, then the given members.
std::string request(const std::string& t, const std::string& v, const std::string& rest) {
  // v is pasted in as raw JSON while t is written as a string member, so a caller can pass 3e0,
  // null or a quoted "3" as the version. rest follows directly and must be empty or begin with its
  // own comma, as ,"sig":1 does.
  return cat("{\"v\":", v, member("t", t), rest, "}");
}

std::string hello_members() {
  return cat(member("pk", PK), member("cnonce", CNONCE), member("origin", ORIGIN));
}

std::optional<std::string> translate(const std::string& text) {
  const std::optional<JsonValue> message = parse_message(text);
  // Text that does not parse is recorded as a test failure besides returning nullopt. Otherwise a
  // mistyped literal in a test that expects rejection would pass without translate_request being
  // called.
  if (!message) {
    ADD_FAILURE() << "does not parse: " << text;
    return std::nullopt;
  }
  return translate_request(*message);
}

TEST(Requests, WritesEachTypeExactly) {
  struct Case {
    std::string input;
    std::string hub;
    std::size_t fixed;  // bytes beside the variable values
    std::size_t variable;
  };
  const Case cases[] = {
      {request("hello", "2", hello_members()),
       cat("{\"v\":2,\"t\":\"hello\",\"client\":\"extension\",\"pk\":\"", PK, "\",\"cnonce\":\"",
           CNONCE, "\",\"origin\":\"", ORIGIN, "\"}"),
       72, PK.size() + CNONCE.size() + ORIGIN.size()},
      {request("hello-seed", "3", hello_members()),
       cat("{\"v\":3,\"t\":\"hello-seed\",\"client\":\"extension\",\"pk\":\"", PK,
           "\",\"cnonce\":\"", CNONCE, "\",\"origin\":\"", ORIGIN, "\"}"),
       77, PK.size() + CNONCE.size() + ORIGIN.size()},
      {request("prove", "3", member("sig", SIG)),
       cat("{\"v\":3,\"t\":\"prove\",\"sig\":\"", SIG, "\"}"), 28, SIG.size()},
      {request("forget", "2", member("sig", SIG)),
       cat("{\"v\":2,\"t\":\"forget\",\"sig\":\"", SIG, "\"}"), 29, SIG.size()},
      {request("seed", "3", member("code", CODE) + member("sig", SIG)),
       cat("{\"v\":3,\"t\":\"seed\",\"code\":\"", CODE, "\",\"sig\":\"", SIG, "\"}"), 37,
       CODE.size() + SIG.size()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate(c.input), c.hub);
    // This measures the expected text, not the output, against a separate count of its fixed
    // bytes. For prove: 7 for {"v":3, then 12 for "t":"prove", then 8 for "sig":"" and 1 for the
    // closing brace, 28 in all. forget is one letter longer, hence 29.
    EXPECT_EQ(c.hub.size(), c.fixed + c.variable) << c.hub;
  }
}

// Only the type's members reach the hub, in the type's order, whatever the extension sent.
TEST(Requests, RebuildsFromTheNamedMembersOnly) {
  const std::string hello_hub = *translate(request("hello", "3", hello_members()));
  // Several differences at once, none of which may show in the result: the members are out of
  // order, the type is spelled with an escaped e, the version is 3.0, and client says browser
  // where the hub text has extension. The client inside the nested object must not be picked up
  // either.
  const std::string shuffled =
      cat("{\"debug\":true,\"origin\":\"", ORIGIN, "\",\"client\":\"browser\",\"cnonce\":\"",
          CNONCE, "\",\"t\":\"h\\u0065llo\",\"extra\":{\"client\":1},\"pk\":\"", PK,
          "\",\"v\":3.0,\"sig\":\"", SIG, "\"}");
  EXPECT_EQ(translate(shuffled), hello_hub);
  EXPECT_EQ(translate(request("hello", "3", hello_members() + member("client", "x"))), hello_hub);

  const std::string prove_hub = cat("{\"v\":3,\"t\":\"prove\",\"sig\":\"", SIG, "\"}");
  EXPECT_EQ(translate(request("prove", "3e0", hello_members() + member("sig", SIG))), prove_hub);
  // 30E-1 equals 3 and is written to the hub as plain 3. Of the two sig members the later one
  // counts: taking the first, "x", would make the request fail.
  EXPECT_EQ(translate(request("prove", "30E-1", member("sig", "x") + member("sig", SIG))),
            prove_hub);
  EXPECT_EQ(translate(request("seed", "3", member("sig", SIG) + member("code", CODE))),
            cat("{\"v\":3,\"t\":\"seed\",\"code\":\"", CODE, "\",\"sig\":\"", SIG, "\"}"));
}

TEST(Requests, AcceptsEachTypeOnlyAtItsVersions) {
  const std::pair<std::string, std::string> types[] = {
      {"hello", hello_members()},
      {"hello-seed", hello_members()},
      {"prove", member("sig", SIG)},
      {"forget", member("sig", SIG)},
      {"seed", member("code", CODE) + member("sig", SIG)},
  };
  // Runs parallel to types, index by index: hello-seed and seed are refused at version 2, the
  // other three pass. A new type needs an entry in both arrays and a higher loop bound.
  const bool accepts_2[] = {true, false, true, true, false};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& [t, rest] = types[i];
    EXPECT_EQ(translate(request(t, "2", rest)).has_value(), accepts_2[i]) << t;
    EXPECT_TRUE(translate(request(t, "3", rest))) << t;
    // Neighbours of the accepted range, a fraction that must not be rounded to 2 or 3, and values
    // that are not numbers. The quoted "3" shows that a string is not converted.
    for (const char* v : {"1", "4", "2.5", "-3", "\"3\"", "null", "true"}) {
      EXPECT_FALSE(translate(request(t, v, rest))) << t << " v=" << v;
    }
    const std::string no_version = cat("{\"t\":\"", t, "\"", rest, "}");
    EXPECT_FALSE(translate(no_version)) << t;
  }
}

TEST(Requests, RejectsUnknownTypesAndBadMembers) {
  // Types are matched exactly, so a change of case or a space at either end makes them unknown,
  // and the member name T does not stand in for t.
  const std::string rejected[] = {
      request("offer", "3", member("sig", SIG)),
      request("Hello", "3", hello_members()),
      request("hello ", "3", hello_members()),
      request(" hello", "3", hello_members()),
      request("PROVE", "3", member("sig", SIG)),
      request("", "3", member("sig", SIG)),
      cat("{\"v\":3,\"sig\":\"", SIG, "\"}"),
      cat("{\"v\":3,\"t\":5,\"sig\":\"", SIG, "\"}"),
      cat("{\"v\":3,\"t\":[\"prove\"],\"sig\":\"", SIG, "\"}"),
      cat("{\"v\":3,\"T\":\"prove\",\"sig\":\"", SIG, "\"}"),
      // Each member of each type missing, of the wrong kind, or failing its test.
      request("hello", "3", member("cnonce", CNONCE) + member("origin", ORIGIN)),
      request("hello", "3", member("pk", PK) + member("origin", ORIGIN)),
      request("hello", "3", member("pk", PK) + member("cnonce", CNONCE)),
      request("hello", "3",
              member("pk", SIG) + member("cnonce", CNONCE) + member("origin", ORIGIN)),
      request("hello", "3",
              member("pk", PK) + member("cnonce", CODE + "A") + member("origin", ORIGIN)),
      request("hello", "3",
              member("pk", PK) + member("cnonce", CNONCE) + member("origin", ORIGIN + "/")),
      request("hello", "3", member("pk", PK) + member("cnonce", CNONCE) + ",\"origin\":null"),
      request("hello-seed", "3",
              member("pk", PK) + member("cnonce", CNONCE) + member("origin", "null")),
      request("prove", "3", ""),
      request("prove", "3", ",\"sig\":1"),
      request("forget", "3", member("sig", SIG.substr(0, 85))),
      request("seed", "3", member("sig", SIG)),
      request("seed", "3", member("code", CODE)),
      request("seed", "3", member("code", CODE + "=") + member("sig", SIG)),
      request("seed", "3", member("code", CODE) + member("sig", SIG + "=")),
      // A read member holding repaired bytes fails its test.
      request("prove", "3", member("sig", SIG.substr(0, 86) + "\xFF")),
  };
  for (const std::string& text : rejected) EXPECT_FALSE(translate(text)) << text;

  // The array's single element would be accepted on its own, so the refusal can come only from the
  // outer value not being an object.
  JsonValue array;
  ASSERT_TRUE(parse_value(cat("[", request("prove", "3", member("sig", SIG)), "]"), array));
  EXPECT_FALSE(translate_request(array));
}

}  // namespace
}  // namespace halvora
