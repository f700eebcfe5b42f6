// The IPv4 and IPv6 address forms of a URL host: their parsers and serialisations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace halvora {

using Ipv6Address = std::array<std::uint16_t, 8>;

// Longest serialisations: "255.255.255.255" and eight groups of four hex digits.
inline constexpr std::size_t IPV4_TEXT_MAX = 15;
inline constexpr std::size_t IPV6_TEXT_MAX = 39;

// Whether an ASCII domain must be read as an IPv4 address: its last label (a single trailing
// dot ignored) is all decimal digits or a valid IPv4 number such as "0x" or "0x1f".
bool ends_in_a_number(std::string_view domain);

// One to four dot-separated numbers, each decimal, octal ("0" prefix) or hex ("0x" prefix);
// the last fills every byte the others leave. No value when it is not an address.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The text between the square brackets: up to eight hex groups, one "::" compression,
// optionally ending in a dotted-decimal IPv4 part. No value when it is not an address.
std::optional<Ipv6Address> parse_ipv6(std::string_view text);

// Writes dotted decimal into out (room for IPV4_TEXT_MAX bytes); answers the length written.
std::size_t serialise_ipv4(std::uint32_t address, char* out);

// Writes the compressed form, without brackets, into out (room for IPV6_TEXT_MAX bytes):
// lower-case hex without leading zeros, the first longest run of two or more zero groups as
// "::". Answers the length written.
std::size_t serialise_ipv6(const Ipv6Address& address, char* out);

}  // namespace halvora
