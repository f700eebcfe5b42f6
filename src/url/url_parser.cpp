#include "url/url_parser.h"

#include <array>
#include <cassert>
#include <cstring>

#include "url/ascii.h"

namespace halvora {
namespace {

struct SchemeInfo {
  UrlScheme scheme;
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SchemeInfo, 6> SPECIAL_SCHEMES{{
    {UrlScheme::http, "http", 80},
    {UrlScheme::https, "https", 443},
    {UrlScheme::ws, "ws", 80},
    {UrlScheme::wss, "wss", 443},
    {UrlScheme::ftp, "ftp", 21},
    {UrlScheme::file, "file", std::nullopt},
}};

const SchemeInfo* special_scheme(std::string_view text) {
  for (const SchemeInfo& info : SPECIAL_SCHEMES) {
    if (info.name.size() != text.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size(); ++i)
      same = same && ascii::to_lower(text[i]) == info.name[i];
    if (same) return &info;
  }
  return nullptr;
}

// Strips leading and trailing C0 controls and spaces, and removes every tab and newline,
// copying into `scratch` only when there is one to remove.
std::string_view clean_input(std::string_view input, std::span<char> scratch) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  bool any = false;
  for (char c : input) any |= ascii::has_class(c, ascii::TAB_OR_NEWLINE);
  if (!any) return input;
  std::size_t n = 0;
  for (char c : input) {
    if (!ascii::has_class(c, ascii::TAB_OR_NEWLINE)) scratch[n++] = c;
  }
  return {scratch.data(), n};
}

// The length of the scheme and its ":" at the start of `text`, or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !ascii::is_alpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() &&
         (ascii::is_alphanumeric(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// Where the authority (or a file host) of a special URL ends.
std::size_t authority_end(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !ascii::has_class(text[end], ascii::AUTHORITY_END)) ++end;
  return end;
}

void take_host(ParsedUrl& url, const ParsedHost& host) {
  url.outcome = host.outcome;
  url.host_kind = host.kind;
  url.host = host.text;
}

// Digits only, any number of leading zeros, at most 65535; the default port is dropped.
bool take_port(ParsedUrl& url, std::string_view digits, std::optional<std::uint16_t> default_port) {
  if (digits.empty()) return true;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!ascii::is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  if (value != default_port) url.port = static_cast<std::uint16_t>(value);
  return true;
}

// After "scheme:" of http, https, ws, wss or ftp: any run of slashes or backslashes, the
// user information up to the last "@" of the authority, the host and an optional port.
void parse_authority(ParsedUrl& url, std::string_view rest, const SchemeInfo& info,
                     std::span<char> out) {
  std::size_t start = 0;
  while (start < rest.size() && is_slash(rest[start])) ++start;
  // The authority's user information ends at its last "@"; the host and port follow.
  std::size_t host_start = start;
  std::size_t end = start;
  for (; end < rest.size() && !ascii::has_class(rest[end], ascii::AUTHORITY_END); ++end) {
    if (rest[end] == '@') host_start = end + 1;
  }
  std::string_view authority = rest.substr(host_start, end - host_start);
  // The host ends at the first ":" that is not inside square brackets.
  std::size_t colon = 0;
  bool inside_brackets = false;
  for (; colon < authority.size(); ++colon) {
    char c = authority[colon];
    if (c == ':' && !inside_brackets) break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  std::string_view host = authority.substr(0, colon);
  if (host.empty()) return;
  take_host(url, parse_host(host, out));
  if (url.outcome == ParseOutcome::failure) return;
  if (colon < authority.size() && !take_port(url, authority.substr(colon + 1), info.default_port)) {
    url.outcome = ParseOutcome::failure;
  }
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && ascii::is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// After "file:": a host only after two slashes (or backslashes); "localhost" stands for the
// empty host, and a drive letter such as "c:" begins the path instead.
void parse_file(ParsedUrl& url, std::string_view rest, std::span<char> out) {
  url.outcome = ParseOutcome::parsed;
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return;
  rest.remove_prefix(2);
  std::string_view host = rest.substr(0, authority_end(rest));
  if (host.empty() || is_windows_drive_letter(host)) return;
  take_host(url, parse_host(host, out));
  if (url.outcome == ParseOutcome::parsed && url.host == "localhost") {
    url.host_kind = HostKind::empty;
    url.host = {};
  }
}

}  // namespace

ParsedUrl parse_url(std::string_view input, std::span<char> scratch) {
  assert(scratch.size() >= url_scratch_size(input.size()));
  ParsedUrl url;
  std::string_view text = clean_input(input, scratch);
  std::size_t length = scheme_length(text);
  if (length == 0) return url;  // no scheme, and no base to resolve against
  const SchemeInfo* info = special_scheme(text.substr(0, length - 1));
  if (info == nullptr) {
    url.outcome = ParseOutcome::parsed;
    return url;
  }
  url.scheme = info->scheme;
  std::string_view rest = text.substr(length);
  // The host goes after the cleaned copy, if there is one.
  std::span<char> out = scratch;
  if (text.data() == scratch.data()) out = scratch.subspan(text.size());
  if (info->scheme == UrlScheme::file) {
    parse_file(url, rest, out);
  } else {
    parse_authority(url, rest, *info, out);
  }
  return url;
}

std::string_view serialise_origin(const ParsedUrl& url, std::span<char> out) {
  const SchemeInfo* info = nullptr;
  for (const SchemeInfo& candidate : SPECIAL_SCHEMES) {
    if (candidate.scheme == url.scheme && candidate.default_port) info = &candidate;
  }
  if (info == nullptr) return "null";
  assert(out.size() >= url.host.size() + ORIGIN_OVERHEAD);
  char* p = out.data();
  auto append = [&p](std::string_view part) {
    if (!part.empty()) std::memcpy(p, part.data(), part.size());
    p += part.size();
  };
  append(info->name);
  append("://");
  append(url.host);
  if (url.port) {
    std::array<char, 6> digits{};
    std::size_t i = digits.size();
    for (unsigned port = *url.port; i == digits.size() || port != 0; port /= 10) {
      digits[--i] = static_cast<char>('0' + port % 10);
    }
    digits[--i] = ':';
    append(std::string_view(digits.data() + i, digits.size() - i));
  }
  return {out.data(), static_cast<std::size_t>(p - out.data())};
}

}  // namespace halvora
