// Origin checking and the URL layer under it. The serialised origin of any http or https URL
// is printable ASCII and is itself a valid origin (a fixed point), and valid_origin answers yes
// exactly for the texts that equal their own serialised origin. Address texts read back as the
// address they were written from. The explanation of an origin is given exactly when it fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "frames/field_faults.h"
#include "fuzz_support.h"
#include "url/ascii.h"
#include "url/ip_address.h"
#include "url/origin.h"
#include "url/url_parser.h"

using namespace halvora;

namespace {

void check_addresses(std::string_view text) {
  if (const std::optional<std::uint32_t> v4 = parse_ipv4(text)) {
    char out[IPV4_TEXT_MAX];
    const std::size_t n = serialise_ipv4(*v4, out);
    fuzz::require(n <= IPV4_TEXT_MAX, "IPv4 text fits");
    fuzz::require(parse_ipv4({out, n}) == v4, "IPv4 text reads back");
  }
  if (const std::optional<Ipv6Address> v6 = parse_ipv6(text)) {
    char out[IPV6_TEXT_MAX];
    const std::size_t n = serialise_ipv6(*v6, out);
    fuzz::require(n <= IPV6_TEXT_MAX, "IPv6 text fits");
    fuzz::require(parse_ipv6({out, n}) == v6, "IPv6 text reads back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 2 * MAX_ORIGIN_LEN) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = valid_origin(text);
  fuzz::require(explain_origin(text).has_value() != valid,
                "an origin is explained exactly when valid_origin refuses it");
  if (valid) {
    fuzz::require(size <= MAX_ORIGIN_LEN, "a valid origin is at most 512 bytes");
    fuzz::require(text.starts_with("http://") || text.starts_with("https://"),
                  "a valid origin is http or https");
  }
  check_addresses(text);

  std::vector<char> scratch(url_scratch_size(size));
  const ParsedUrl url = parse_url(text, scratch);
  const bool web = url.outcome == ParseOutcome::parsed &&
                   (url.scheme == UrlScheme::http || url.scheme == UrlScheme::https);
  if (!web) {
    fuzz::require(!valid, "a valid origin parses as http or https");
    return 0;
  }
  fuzz::require(url.host_kind != HostKind::empty, "an http or https URL has a host");
  std::vector<char> origin_area(url.host.size() + ORIGIN_OVERHEAD);
  const std::string_view origin = serialise_origin(url, origin_area);
  fuzz::require(ascii::is_printable_ascii(origin), "a serialised origin is printable ASCII");
  if (size <= MAX_ORIGIN_LEN) {
    fuzz::require(valid == (origin == text), "valid exactly when the text is its own origin");
  }
  if (origin.size() <= MAX_ORIGIN_LEN) {
    fuzz::require(valid_origin(origin), "a serialised origin is a valid origin");
  }
  return 0;
}
