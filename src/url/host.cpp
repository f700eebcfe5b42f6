#include "url/host.h"

#include <cassert>

#include "url/ascii.h"

namespace halvora {
namespace {

ParsedHost parsed(HostKind kind, const char* text, std::size_t size) {
  return {ParseOutcome::parsed, kind, std::string_view(text, size)};
}

ParsedHost parse_bracketed(std::string_view text, std::span<char> out) {
  if (text.size() < 2 || text.back() != ']') return {};
  std::optional<Ipv6Address> address = parse_ipv6(text.substr(1, text.size() - 2));
  if (!address) return {};
  out[0] = '[';
  std::size_t n = 1 + serialise_ipv6(*address, out.data() + 1);
  out[n++] = ']';
  return parsed(HostKind::ipv6, out.data(), n);
}

}  // namespace

ParsedHost parse_host(std::string_view text, std::span<char> out) {
  assert(!text.empty() && out.size() >= host_scratch_size(text.size()));
  if (text.front() == '[') return parse_bracketed(text, out);

  // Percent-decode, ASCII-lowercase and look for forbidden code points in one pass;
  // decoding never lengthens the text.
  std::size_t n = 0;
  unsigned bits = 0;
  bool forbidden = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size() && ascii::is_hex_digit(text[i + 1]) &&
        ascii::is_hex_digit(text[i + 2])) {
      c = static_cast<char>(ascii::hex_value(text[i + 1]) * 16 + ascii::hex_value(text[i + 2]));
      i += 2;
    }
    bits |= static_cast<unsigned char>(c);
    forbidden |= ascii::has_class(c, ascii::FORBIDDEN_IN_DOMAIN);
    out[n++] = ascii::to_lower(c);
  }
  // A domain that is not ASCII would go through UTS 46 (mapping, Punycode) and come out ASCII
  // or fail. Either way it cannot equal the text it came from, which held a non-ASCII code
  // point or a "%" while a host serialisation holds neither, so no caller that compares a
  // text with its serialisation needs the answer, and it is not computed.
  if (bits >= 0x80) return {ParseOutcome::non_ascii_domain, HostKind::domain, {}};

  // An ASCII domain is only lowercased: "xn--" labels are kept without decoding them.
  if (forbidden) return {};
  std::string_view domain(out.data(), n);
  if (!ends_in_a_number(domain)) return parsed(HostKind::domain, out.data(), n);
  std::optional<std::uint32_t> address = parse_ipv4(domain);
  if (!address) return {};
  return parsed(HostKind::ipv4, out.data(), serialise_ipv4(*address, out.data()));
}

}  // namespace halvora
