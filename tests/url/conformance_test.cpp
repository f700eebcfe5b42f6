// The URL layer and valid_origin against the public URL conformance data in tests/url/data/.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "url/origin.h"
#include "url/url_parser.h"

namespace halvora {
namespace {

// A data file that cannot be read fails the test with one line that names it.
boost::json::array load(const char* name) {
  // The "/" joins the macro at compile time, so HALVORA_URL_DATA_DIR must be a string literal.
  const std::string path = std::string(HALVORA_URL_DATA_DIR "/") + name;
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // A failed open leaves its mark on `file`, not on `text`. An empty file passes this check and is
  // rejected below, because empty text is not JSON.
  if (!file) throw std::runtime_error("cannot read conformance data " + path);
  boost::system::error_code error;
  boost::json::value data = boost::json::parse(text.str(), error);
  if (error || !data.is_array())
    throw std::runtime_error("conformance data " + path + " is not a JSON array");
  return data.as_array();
}

// A missing member and one that is not a string both give "", so callers cannot tell them from a
// member that is present but empty.
std::string text_of(const boost::json::object& entry, const char* key) {
  const boost::json::value* value = entry.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool is_failure(const boost::json::object& entry) {
  const boost::json::value* failure = entry.if_contains("failure");
  return failure != nullptr && failure->is_bool() && failure->as_bool();
}

bool has_null_base(const boost::json::object& entry) {
  const boost::json::value* base = entry.if_contains("base");
  return base == nullptr || base->is_null();
}

// The scheme as the data's own reading of the input would find it: lower-cased, or empty
// when the cleaned input does not start with one.
std::string scheme_of(std::string input) {
  std::string cleaned;
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
  }
  // Everything before the first colon must be scheme characters, beginning with a letter.
  // "example.com:80" therefore has the scheme "example.com", while "//host:80" and "a/b:c" have
  // none.
  std::size_t colon = cleaned.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(cleaned[0])))
    return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = cleaned[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

bool is_special(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// A host can be non-ASCII after percent-decoding only if the input holds a non-ASCII byte
// or a percent-encoded byte of 0x80 or more.
bool could_hold_non_ascii(const std::string& input) {
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (static_cast<unsigned char>(input[i]) >= 0x80) return true;
    // The first hex digit alone decides: "%C3" counts and "%41" does not. The second digit is not
    // looked at, so the answer may be true too often, which suits a "could".
    if (input[i] == '%' && i + 1 < input.size() &&
        std::string("89abcdefABCDEF").find(input[i + 1]) != std::string::npos)
      return true;
  }
  return false;
}

// The listed origin; for the few tuple-origin entries that list none, the one their protocol
// and host make.
std::string origin_of(const boost::json::object& entry) {
  if (entry.contains("origin")) return text_of(entry, "origin");
  std::string protocol = text_of(entry, "protocol");
  // The protocol keeps its colon, which is cut off for is_special. An empty protocol is harmless:
  // size() - 1 wraps to the largest value, substr gives "", and the answer is "null". "file:"
  // needs its own test because is_special accepts it.
  if (protocol == "file:" || !is_special(protocol.substr(0, protocol.size() - 1))) return "null";
  return protocol + "//" + text_of(entry, "host");
}

// Keeps the scratch buffer beside the result parse_url makes with it, so the buffer lives as long
// as `url`. The buffer is sized in the initialiser list, before the body parses into it.
struct Parse {
  std::string storage;
  ParsedUrl url;
  explicit Parse(std::string_view input) : storage(url_scratch_size(input.size()), '\0') {
    url = parse_url(input, storage);
  }
  std::string origin() const {
    std::string out(url.host.size() + ORIGIN_OVERHEAD, '\0');
    return std::string(serialise_origin(url, out));
  }
  // No port becomes "", the same text text_of gives for an empty or missing "port", so the two
  // compare directly. Port 0 is still "0".
  std::string port() const { return url.port ? std::to_string(*url.port) : std::string(); }
};

// Gives failures a readable text. Callers compare it with a std::string, since EXPECT_EQ on two
// const char* would compare pointers.
const char* outcome_name(ParseOutcome outcome) {
  switch (outcome) {
    case ParseOutcome::parsed:
      return "parsed";
    case ParseOutcome::failure:
      return "failure";
    case ParseOutcome::non_ascii_domain:
      return "non-ASCII domain";
  }
  return "?";
}

// Sorts the entries by scheme and outcome, and only the special ones with no non-ASCII host are
// held to the listed answer. The order of the branches matters, as each relies on the earlier ones
// having taken their entries out.
TEST(UrlConformance, SpecialSchemesWithoutBaseGiveTheStandardsAnswer) {
  int applied = 0, passed_failures = 0, passed_origins = 0, no_scheme = 0;
  std::vector<std::string> skipped;
  for (const boost::json::value& item : load("urltestdata.json")) {
    if (!item.is_object() || !has_null_base(item.as_object())) continue;
    const boost::json::object& entry = item.as_object();
    std::string input = text_of(entry, "input");
    std::string scheme = scheme_of(input);
    Parse parse(input);
    SCOPED_TRACE("input: " + input);
    if (scheme.empty()) {
      // Without a scheme there is no base to fall back on: every such entry is a failure.
      EXPECT_TRUE(is_failure(entry));
      EXPECT_EQ(outcome_name(parse.url.outcome), std::string("failure"));
      ++no_scheme;
      continue;
    }
    // This comes before is_failure is asked, so an entry with another scheme must come out as
    // parsed even where the data lists a failure.
    if (!is_special(scheme)) {
      EXPECT_EQ(parse.url.scheme, UrlScheme::other);
      EXPECT_EQ(parse.url.outcome, ParseOutcome::parsed);
      continue;
    }
    // The parser may decline a host as non-ASCII only when the input could hold one; otherwise
    // this outcome could hide a wrong answer for plain ASCII input.
    if (parse.url.outcome == ParseOutcome::non_ascii_domain) {
      EXPECT_TRUE(could_hold_non_ascii(input));
      skipped.push_back(input);
      continue;
    }
    ++applied;
    if (is_failure(entry)) {
      EXPECT_EQ(outcome_name(parse.url.outcome), std::string("failure"));
      passed_failures += parse.url.outcome == ParseOutcome::failure;
      continue;
    }
    // ASSERT ends the whole test here, so later entries go unchecked and the summary is not
    // printed.
    ASSERT_EQ(outcome_name(parse.url.outcome), std::string("parsed"));
    bool origin_matches = parse.origin() == origin_of(entry);
    EXPECT_EQ(parse.origin(), origin_of(entry));
    EXPECT_EQ(std::string(parse.url.host), text_of(entry, "hostname"));
    EXPECT_EQ(parse.port(), text_of(entry, "port"));
    passed_origins += origin_matches && parse.url.host == text_of(entry, "hostname") &&
                      parse.port() == text_of(entry, "port");
  }
  std::cout << "special, null base: " << applied << " applied, " << passed_failures
            << " failures and " << passed_origins << " origins matched; " << no_scheme
            << " without a scheme failed; " << skipped.size()
            << " with a non-ASCII host left out\n";
  // Without a lower bound, a data file with few or no usable entries would pass with next to
  // nothing checked.
  EXPECT_GT(applied, 300);
}

TEST(UrlConformance, ValidOriginAcceptsExactlyTheCanonicalHttpOrigins) {
  int entries = 0, accepted = 0, listed_origins = 0;
  for (const boost::json::value& item : load("urltestdata.json")) {
    if (!item.is_object()) continue;
    const boost::json::object& entry = item.as_object();
    std::string input = text_of(entry, "input");
    std::string protocol = text_of(entry, "protocol");
    bool http = protocol == "http:" || protocol == "https:";
    bool expected = !is_failure(entry) && http && origin_of(entry) == input;
    EXPECT_EQ(valid_origin(input), expected) << "input: " << input;
    ++entries;
    accepted += expected;
    if (!is_failure(entry) && http) {
      // Whatever form the input had, the origin it leads to must itself be accepted.
      EXPECT_TRUE(valid_origin(origin_of(entry))) << "origin: " << origin_of(entry);
      ++listed_origins;
    }
  }
  std::cout << "valid_origin: " << entries << " entries checked, " << accepted
            << " of them canonical origins; " << listed_origins << " listed http(s) origins\n";
}

TEST(UrlConformance, AsciiDomainsAreLowercasedAndNonAsciiOnesNeverCanonical) {
  int ascii_entries = 0, non_ascii_entries = 0;
  for (const boost::json::value& item : load("toascii.json")) {
    if (!item.is_object()) continue;
    const boost::json::object& entry = item.as_object();
    std::string input = text_of(entry, "input");
    const boost::json::value& output = entry.at("output");
    SCOPED_TRACE("input: " + input);
    bool ascii = true;
    for (char c : input) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // An input with capitals is refused here, because its lower-cased output differs from it.
    EXPECT_EQ(valid_origin("https://" + input),
              ascii && output.is_string() && output.as_string() == input);
    // The parser gets the host with a path after it, unlike valid_origin above, so it must also
    // find where the host ends.
    Parse parse("https://" + input + "/x");
    if (!ascii) {
      EXPECT_EQ(outcome_name(parse.url.outcome), std::string("non-ASCII domain"));
      ++non_ascii_entries;
      continue;
    }
    ++ascii_entries;
    // A null output marks a domain that must be rejected; any other is the exact host expected.
    if (output.is_null()) {
      EXPECT_EQ(outcome_name(parse.url.outcome), std::string("failure"));
    } else {
      ASSERT_EQ(outcome_name(parse.url.outcome), std::string("parsed"));
      EXPECT_EQ(std::string(parse.url.host), std::string(output.as_string()));
    }
  }
  std::cout << "toascii: " << ascii_entries << " ASCII entries checked on the layer, "
            << non_ascii_entries << " non-ASCII entries checked as never canonical\n";
}

}  // namespace
}  // namespace halvora
