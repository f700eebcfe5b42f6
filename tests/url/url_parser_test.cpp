// Host forms the conformance data reaches only through non-special schemes or not at all.
#include "url/url_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

// The serialised host, or "failure".
std::string host_of(std::string_view input) {
  // The returned string is a copy of the host, so it stays valid after scratch, the buffer lent to
  // parse_url, ends with this function.
  std::string scratch(url_scratch_size(input.size()), '\0');
  ParsedUrl url = parse_url(input, scratch);
  // Failure comes back as a word, so one table column can hold both hosts and rejections. Any
  // other outcome but parsed fails the test here, yet the row still returns its host.
  if (url.outcome == ParseOutcome::failure) return "failure";
  EXPECT_EQ(url.outcome, ParseOutcome::parsed) << input;
  return std::string(url.host);
}

TEST(UrlParser, Ipv6CompressesTheFirstLongestZeroRun) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://[1:2:0:0:5:0:0:0]", "[1:2:0:0:5::]"},
      {"https://[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
      {"https://[0:0:0:0:0:0:0:0]", "[::]"},
      {"https://[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},
      {"https://[0001:00AB:0:0:0:0:0:0]", "[1:ab::]"},
      {"https://[::ffff:1.2.3.4]", "[::ffff:102:304]"},
      {"https://[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
      {"https://[1::2::3]", "failure"},
      {"https://[1:2:3:4:5:6:7:8:9]", "failure"},
      {"https://[1:2:3:4:5:6:7]", "failure"},
      {"https://[12345::]", "failure"},
      {"https://[::1.2.3]", "failure"},
      {"https://[::1.2.3.4.5]", "failure"},
      {"https://[::01.2.3.4]", "failure"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]", "failure"},
      {"https://[::1]]", "failure"},
  };
  for (const auto& [input, host] : cases) EXPECT_EQ(host_of(input), host) << input;
}

// The last part fills all bytes that remain: in 1.65535 it covers three, giving 0.255.255, while
// in 1.2.65536 only two remain, which hold at most 65535. A last label that reads as a number
// makes the whole host an address, so foo.0x fails but 0x.foo is a domain.
TEST(UrlParser, Ipv4AcceptsEveryRadixAndFewerParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://0x7f.1", "127.0.0.1"},
      {"http://017700000001", "127.0.0.1"},
      {"http://0X7F.0.0.0x01.", "127.0.0.1"},
      {"http://1.65535", "1.0.255.255"},
      {"http://1.2.65536", "failure"},
      {"http://4294967295", "255.255.255.255"},
      {"http://4294967296", "failure"},
      {"http://99999999999999999999999999", "failure"},
      {"http://0x", "0.0.0.0"},
      {"http://256.1", "failure"},
      {"http://1.2.3.4..", "1.2.3.4.."},  // two dots: the last label is empty, so a domain,
      {"http://1.2.3.09", "failure"},
      {"http://1..2", "failure"},
      {"http://foo.0x", "failure"},
      {"http://foo.09", "failure"},
      {"http://0x.foo", "0x.foo"},
      {"http://1.2.3.4..", "1.2.3.4.."},  // two dots: the last label is empty, so a domain,
  };
  for (const auto& [input, host] : cases) EXPECT_EQ(host_of(input), host) << input;
}

}  // namespace
}  // namespace halvora
