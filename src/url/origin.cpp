#include "url/origin.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The host of the common shape at the start of `text`, one byte at a time: each "." closes a
// label; the first byte that is neither a label's nor "." ends the host (at `end`). False when a
// label is empty or an encoded "xn--" label; else `label_start` is where the last label starts
// and `all_digits` whether that label is digits only.
bool host_by_bytes(std::string_view text, std::size_t& end, std::size_t& label_start,
                   bool& all_digits) {
  end = 0;
  label_start = 0;
  for (; end < text.size(); ++end) {
    const std::uint8_t kind = HOST_BYTES[static_cast<unsigned char>(text[end])];
    if (kind == LABEL) continue;
    if (kind != DOT) break;
    if (!plain_label(text.substr(label_start, end - label_start))) return false;
    label_start = end + 1;
  }
  const std::string_view label = text.substr(label_start, end - label_start);
  if (!plain_label(label)) return false;
  all_digits = true;
  for (const char c : label) all_digits = all_digits && ascii::is_digit(c);
  return true;
}

#if defined(__SSE2__)
// host_by_bytes for a `text` of at most sixteen bytes that ends at least sixteen bytes after
// the start of the whole origin: the sixteen bytes that end where it ends are tested at once,
// one bit per byte of `text`.
bool host_in_block(std::string_view text, std::size_t& end, std::size_t& label_start,
                   bool& all_digits) {
  const std::size_t size = text.size();
  const __m128i v =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + size - 16));
  // A byte is in [low, high] exactly when, moved so that `low` lands on -128, it is below
  // -128 + (high - low + 1) as a signed byte.
  const auto in_range = [&](char low, char high) {
    return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(-128 + (high - low) + 1)),
                          _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - low))));
  };
  const __m128i digits = in_range('0', '9');
  const __m128i dashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
  const __m128i labels = _mm_or_si128(_mm_or_si128(in_range('a', 'z'), digits), dashes);
  // The bits of `text`'s bytes, the first byte in bit 0.
  const unsigned shift = static_cast<unsigned>(16 - size);
  const auto bits = [&](__m128i set) {
    return static_cast<unsigned>(_mm_movemask_epi8(set)) >> shift;
  };
  const auto bytes_equal_to = [&](char c) { return bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))); };
  const unsigned in_text = (1u << size) - 1;
  const unsigned dots = bytes_equal_to('.');
  end = static_cast<std::size_t>(
      std::countr_zero((~(bits(labels) | dots) & in_text) | (1u << size)));
  if (end == 0) return false;  // the first label is empty
  const unsigned host = (1u << end) - 1;
  const unsigned host_dots = dots & host;
  // An empty label: "." first, last, or next to another ".".
  if ((host_dots & ((host_dots >> 1) | 1u | (1u << (end - 1)))) != 0) return false;
  // "xn--" where a label starts; its four bytes are label bytes, so all in the label.
  const unsigned dash_bits = bits(dashes);
  const unsigned encoded =
      bytes_equal_to('x') & (bytes_equal_to('n') >> 1) & (dash_bits >> 2) & (dash_bits >> 3);
  if ((encoded & (1u | (host_dots << 1))) != 0) return false;
  label_start = static_cast<std::size_t>(std::bit_width(host_dots));
  const unsigned last_label = host & ~((1u << label_start) - 1);
  all_digits = (bits(digits) & last_label) == last_label;
  return true;
}
#endif

// The shape nearly every origin has, answered without the parser: "http://" or "https://", a
// host of dot-separated labels of lowercase letters, digits and "-" (none empty, none an
// encoded "xn--" label, the last neither all digits nor starting "0x", so that it is not read
// as an IPv4 address), then perhaps ":" and a port (no leading zero, at most 65535, not the
// scheme's default). Host parsing leaves such a text as it is, so it is its own serialised
// origin. This only ever says yes: any other text goes to the parser.
bool plainly_its_own_origin(std::string_view text) {
  [[maybe_unused]] const std::size_t whole_size = text.size();  // read where SSE2 is there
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
  std::size_t end = 0;
  std::size_t label_start = 0;
  bool all_digits = true;
#if defined(__SSE2__)
  if (whole_size >= 16 && text.size() <= 16) {
    if (!host_in_block(text, end, label_start, all_digits)) return false;
  } else
#endif
  {
    if (!host_by_bytes(text, end, label_start, all_digits)) return false;
  }
  if (end < text.size() && text[end] != ':') return false;
  if (all_digits || text.substr(label_start, end - label_start).starts_with("0x")) return false;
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

namespace {

// Every other text: the parser decides. Out of line, so that the common shape's test needs
// none of its stack.
[[gnu::noinline]] bool parsed_as_own_origin(std::string_view text) {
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

}  // namespace

bool valid_origin(std::string_view text) {
  if (text.size() > MAX_ORIGIN_LEN) return false;
  // The common shape holds printable ASCII only, so it is tested first.
  return plainly_its_own_origin(text) || parsed_as_own_origin(text);
}

}  // namespace halvora
