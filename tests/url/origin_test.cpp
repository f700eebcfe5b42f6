#include "url/origin.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "url/url_parser.h"

namespace halvora {
namespace {

// A canonical "https" origin of exactly `size` bytes: dotted labels of "a".
std::string origin_of_size(std::size_t size) {
  std::string text = "https://";
  while (text.size() < size) text += (text.size() % 64 == 63 && text.size() + 1 < size) ? '.' : 'a';
  return text;
}

TEST(ValidOrigin, AcceptsCanonicalHttpOrigins) {
  for (const char* text :
       {"https://example.com", "http://example.com:8080", "http://localhost:8080",
        "https://example.com:80", "http://127.0.0.1", "http://127.0.0.1:8080", "https://[::1]",
        "http://[2001:db8::1]:8443", "https://xn--bcher-kva.de", "https://a-b.c_d.example",
        "http://1.2.3.4:1"}) {
    EXPECT_TRUE(valid_origin(text)) << text;
  }
}

TEST(ValidOrigin, RejectsAnythingThatIsNotAlreadyCanonical) {
  // clang-format off
  const char* const cases[] = {
      // Something after the host or port, even an empty one.
      "https://example.com/", "http://example.com:8080/", "https://example.com?",
      "https://example.com#", "https://example.com:",
      // Default ports written out, in any form.
      "http://example.com:80", "https://example.com:443", "https://example.com:0443",
      "https://[::1]:443",
      // Upper case, user information, surrounding or inner white space, percent-encoding.
      "HTTPS://example.com", "https://Example.com", "https://user@example.com",
      "https://user:pw@example.com", "https://@example.com", " https://example.com",
      "https://example.com ", "https://exa\tmple.com", "https://%65xample.com",
      // Slashes the parser forgives, but a canonical origin does not have.
      "https:example.com", "https:///example.com", "https:\\\\example.com",
      // Hosts that do not parse, or not as written; a non-ASCII host.
      "https://", "https://:443", "https://exa mple.com", "https://example..com%2F",
      "https://example.com:65536", "https://example.com\x7F", "https://b\u00FCcher.de",
      // IPv4 and IPv6 that are not in their serialised form, or not addresses.
      "http://127.1", "http://0x7f.0.0.1", "http://0177.0.0.1", "http://127.0.0.1.",
      "http://4294967296", "http://1.2.3.256", "https://[0:0::1]", "https://[::ffff:1.2.3.4]",
      "https://[::01]", "https://[::1", "https://[::1]x", "http://[1::2::3]",
      // Not an http or https origin at all.
      "", "null", "ws://example.com", "wss://example.com", "ftp://example.com",
      "file:///etc/passwd", "file://host", "blob:https://example.com", "data:text/plain,x",
  };
  // clang-format on
  for (const char* text : cases) EXPECT_FALSE(valid_origin(text)) << text;
}

TEST(ValidOrigin, LengthLimitIs512Bytes) {
  std::string longest = origin_of_size(512);
  ASSERT_EQ(longest.size(), 512u);
  EXPECT_TRUE(valid_origin(longest));
  std::string too_long = origin_of_size(513);
  ASSERT_EQ(too_long.size(), 513u);
  EXPECT_FALSE(valid_origin(too_long));
  EXPECT_FALSE(valid_origin(std::string(10000, 'a')));
}

// Whether the parser reads `text` as an http or https URL whose serialised origin is `text`.
bool parser_says_own_origin(const std::string& text) {
  std::vector<char> scratch(url_scratch_size(text.size()));
  const ParsedUrl url = parse_url(text, scratch);
  if (url.outcome != ParseOutcome::parsed ||
      (url.scheme != UrlScheme::http && url.scheme != UrlScheme::https)) {
    return false;
  }
  std::vector<char> origin(url.host.size() + ORIGIN_OVERHEAD);
  return serialise_origin(url, origin) == text;
}

// Texts of the common shape are answered without the parser: on the edges of that shape (labels,
// numbers that read as addresses, encoded labels, ports and default ports) the answer is the
// parser's own, whether its text is its own serialised origin.
TEST(ValidOrigin, ShortcutAnswersAsTheParserDoes) {
  const char* const schemes[] = {"http://", "https://", "HTTP://"};
  const char* const hosts[] = {
      "a",        "example.com", "a-b",      "-a",        "a-",         "ab--cd",   "localhost",
      "1.2.3.4",  "1a",          "a.1",      "a.b.c.123", "123",        "0x1f",     "a.0x1f",
      "0xg",      "a.0xg",       "0X1F",     "xn--bcher-kva.de",        "xn--a",    "a.xn--zz",
      "a..b",     ".a",          "a.",       "A.b",       "a_b",        "",         "09",
      "a.09",     "a.0",         "1e3",      "a.b-1"};
  const char* const ports[] = {"",     ":0",     ":1",    ":80",    ":443",  ":8080", ":65535",
                               ":65536", ":080", ":",     ":99999", ":8a",   ":00"};
  for (const char* scheme : schemes) {
    for (const char* host : hosts) {
      for (const char* port : ports) {
        const std::string text = std::string(scheme) + host + port;
        EXPECT_EQ(valid_origin(text), parser_says_own_origin(text)) << text;
      }
    }
  }
}

// Hosts of up to twenty bytes, so that the whole text is shorter and longer than sixteen bytes
// and the host reaches either side of sixteen, made of the bytes that decide the common shape:
// label bytes, ".", ":", the bytes of "xn--" and "0x", and bytes outside the shape.
TEST(ValidOrigin, ShortcutAnswersAsTheParserDoesForHostsOfEveryLength) {
  constexpr std::string_view BYTES = "ax.n-09:Z_x.n-";
  std::mt19937 random(27);
  for (int round = 0; round < 200000; ++round) {
    std::string text = random() % 2 == 0 ? "https://" : "http://";
    const std::size_t host_size = random() % 21;
    for (std::size_t i = 0; i < host_size; ++i) text += BYTES[random() % BYTES.size()];
    if (random() % 4 == 0) text += random() % 2 == 0 ? ":8080" : ":443";
    EXPECT_EQ(valid_origin(text), parser_says_own_origin(text)) << text;
  }
  // Every text of the common shape around the sizes where the test of the host changes.
  for (const std::string scheme : {"http://", "https://"}) {
    for (std::size_t size = 1; size <= 20; ++size) {
      for (std::size_t dot = 0; dot <= size; ++dot) {
        std::string host(size, 'a');
        if (dot < size) host[dot] = '.';
        for (const std::string_view first : {"", "xn--", "0x", "1."}) {
          for (const std::string_view last : {"", "1", "0x1", "xn--a", "."}) {
            const std::string text = scheme + std::string(first) + host + std::string(last);
            EXPECT_EQ(valid_origin(text), parser_says_own_origin(text)) << text;
            EXPECT_EQ(valid_origin(text + ":81"), parser_says_own_origin(text + ":81")) << text;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace halvora
