// An absolute URL with a special scheme, parsed (no base URL) as far as its origin needs:
// scheme, host and port. The path, query and fragment that may follow never make a parse
// fail and are not kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "url/host.h"

namespace halvora {

// `other` is any scheme that is not special; such a URL is not parsed past its scheme.
enum class UrlScheme { http, https, ws, wss, ftp, file, other };

struct ParsedUrl {
  ParseOutcome outcome = ParseOutcome::failure;
  UrlScheme scheme = UrlScheme::other;
  HostKind host_kind = HostKind::empty;
  std::string_view host;              // the host's serialisation
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default port
};

// Room `scratch` must offer for parsing an input of `size` bytes: a copy of the input without
// tabs and newlines, and the serialised host.
constexpr std::size_t url_scratch_size(std::size_t size) { return size + host_scratch_size(size); }

// Parses `input` with the WHATWG URL parser and no base. A special scheme is parsed up to the
// end of its port; any other scheme yields outcome parsed with scheme `other` and nothing
// more. The texts of the result live in `scratch` (at least url_scratch_size(input.size())
// bytes) or in `input`.
ParsedUrl parse_url(std::string_view input, std::span<char> scratch);

// Room serialise_origin needs beyond the host: "https://" and ":65535".
inline constexpr std::size_t ORIGIN_OVERHEAD = 14;

// Writes the serialised origin of a parsed URL into `out` (at least url.host.size() +
// ORIGIN_OVERHEAD bytes): scheme, "://", host and a non-default port for http, https, ws,
// wss and ftp; "null" (an opaque origin) for the rest.
std::string_view serialise_origin(const ParsedUrl& url, std::span<char> out);

}  // namespace halvora
