#include "url/origin.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "url/ascii.h"
#include "url/url_parser.h"

namespace halvora {
namespace {

// The bytes of a host of the common shape: lowercase letters, digits and "-" make up its
// labels, "." separates them, ":" ends the host.
enum HostByte : std::uint8_t { OTHER, LABEL, DOT, COLON };
constexpr std::array<std::uint8_t, 256> HOST_BYTES = [] {
  std::array<std::uint8_t, 256> bytes{};
  for (char c = 'a'; c <= 'z'; ++c) bytes[static_cast<unsigned char>(c)] = LABEL;
  for (char c = '0'; c <= '9'; ++c) bytes[static_cast<unsigned char>(c)] = LABEL;
  bytes['-'] = LABEL;
  bytes['.'] = DOT;
  bytes[':'] = COLON;
  return bytes;
}();

// A label of the common shape: not empty, not an encoded "xn--" label.
bool plain_label(std::string_view label) { return !label.empty() && !label.starts_with("xn--"); }

// The shape nearly every origin has, answered without the parser: "http://" or "https://", a
// host of dot-separated labels of lowercase letters, digits and "-" (none empty, none an
// encoded "xn--" label, the last neither all digits nor starting "0x", so that it is not read
// as an IPv4 address), then perhaps ":" and a port (no leading zero, at most 65535, not the
// scheme's default). Host parsing leaves such a text as it is, so it is its own serialised
// origin. This only ever says yes: any other text goes to the parser.
bool plainly_its_own_origin(std::string_view text) {
  std::uint32_t default_port;
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
    default_port = 443;
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
    default_port = 80;
  } else {
    return false;
  }
  // One pass over the host: each "." closes a label; the first byte that is neither a label's
  // nor "." ends the host, and it must be the end of the text or ":".
  std::size_t end = 0;
  std::size_t label_start = 0;
  for (; end < text.size(); ++end) {
    const std::uint8_t kind = HOST_BYTES[static_cast<unsigned char>(text[end])];
    if (kind == LABEL) continue;
    if (kind != DOT) break;
    if (!plain_label(text.substr(label_start, end - label_start))) return false;
    label_start = end + 1;
  }
  if (end < text.size() && text[end] != ':') return false;
  const std::string_view label = text.substr(label_start, end - label_start);
  if (!plain_label(label)) return false;
  bool all_digits = true;
  for (const char c : label) all_digits = all_digits && ascii::is_digit(c);
  if (all_digits || label.starts_with("0x")) return false;
  if (end == text.size()) return true;
  const std::string_view port = text.substr(end + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (!ascii::is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535 && value != default_port;
}

}  // namespace

bool valid_origin(std::string_view text) {
  if (text.size() > MAX_ORIGIN_LEN) return false;
  // The common shape holds printable ASCII only, so it is tested first.
  if (plainly_its_own_origin(text)) return true;
  // A serialised origin is printable ASCII, so any other byte settles the answer unparsed.
  if (!ascii::is_printable_ascii(text)) return false;
  // Both buffers live on the stack: a check made for every "hello" allocates nothing.
  std::array<char, url_scratch_size(MAX_ORIGIN_LEN)> scratch;
  ParsedUrl url = parse_url(text, scratch);
  if (url.outcome != ParseOutcome::parsed) return false;
  if (url.scheme != UrlScheme::http && url.scheme != UrlScheme::https) return false;
  std::array<char, MAX_ORIGIN_LEN + ORIGIN_OVERHEAD> origin;
  return serialise_origin(url, origin) == text;
}

}  // namespace halvora
