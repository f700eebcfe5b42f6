// The host of a URL with a special scheme: parsing a host text and serialising the result.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "url/ip_address.h"

namespace halvora {

enum class HostKind { domain, ipv4, ipv6, empty };

// How far a parse got. `non_ascii_domain` is not a failure: the domain holds a non-ASCII code
// point once percent-decoded, and its outcome (failure or an ASCII form) is left unknown.
enum class ParseOutcome { parsed, failure, non_ascii_domain };

struct ParsedHost {
  ParseOutcome outcome = ParseOutcome::failure;
  HostKind kind = HostKind::empty;
  std::string_view text;  // the host's serialisation; set only when parsed
};

// Room `out` must offer for parsing a host text of `size` bytes.
constexpr std::size_t host_scratch_size(std::size_t size) {
  return size > IPV6_TEXT_MAX + 2 ? size : IPV6_TEXT_MAX + 2;
}

// Parses a non-empty host text of a special URL: "[...]" as IPv6, otherwise percent-decoded
// and read as a domain, or as IPv4 when it ends in a number. The serialisation is written
// into `out`, which offers at least host_scratch_size(text.size()) bytes.
ParsedHost parse_host(std::string_view text, std::span<char> out);

}  // namespace halvora
