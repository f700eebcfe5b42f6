/*
 * Converts IPv4 and IPv6 host texts to numbers and back to one canonical text. For a domain,
 * ends_in_a_number decides first whether it must be an address; after a yes, an empty result from
 * parse_ipv4 means a bad host, not an ordinary name. Both rest on parse_ipv4_number, so they agree
 * on what a number is. The parsers report bad input as an empty optional, and the serialisers
 * write no terminating NUL, so the returned length is the only end marker. No state is kept
 * between calls.
 */
#include "url/ip_address.h"

#include "text/hex_digits.h"
#include "url/ascii.h"

namespace halvora {
namespace {

// Every value at or above this overflows any part of an address, so parsing may stop there.
constexpr std::uint64_t TOO_BIG = std::uint64_t{1} << 32;

// One part of an IPv4 address. A value of TOO_BIG stands for any larger number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves no digits and counts as 0. A lone "0" is too short for either prefix and
  // stays decimal, while "08" fails because 8 is no octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    bool digit = radix == 16 ? ascii::is_hex_digit(c)
                             : ascii::is_digit(c) && static_cast<unsigned>(c - '0') < radix;
    if (!digit) return std::nullopt;
    // Growth stops at TOO_BIG, so a long digit string cannot wrap 64 bits, yet later characters
    // are still checked as digits.
    if (value < TOO_BIG) value = value * radix + ascii::hex_value(c);
  }
  return value < TOO_BIG ? value : TOO_BIG;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  if (domain.empty()) return false;
  if (domain.back() == '.') domain.remove_suffix(1);
  // Without a dot, rfind gives npos, and npos + 1 wraps to 0, so the whole domain is the last
  // label.
  std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && ascii::is_digit(c);
    // "08" answers yes here although it is no valid number, so parse_host rejects it instead of
    // keeping it as a domain.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  // A single trailing dot is allowed and ignored.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    std::size_t dot = text.find('.');
    if (count == numbers.size()) return std::nullopt;
    std::optional<std::uint64_t> number = parse_ipv4_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers[count - 1];
  // The last number has 5 - count bytes to fill: below 2^32 when alone, below 256 as the fourth.
  // "127.1" gives 1 + (127 << 24), or 0x7F000001.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::optional<Ipv6Address> parse_ipv6(std::string_view text) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  auto at_end = [&] { return p >= text.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes one group, left zero, and compress holds the index just after it.
    compress = ++piece;
  }
  while (!at_end()) {
    if (piece == 8) return std::nullopt;
    if (text[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !at_end() && ascii::is_hex_digit(text[p])) {
      value = value * 16 + ascii::hex_value(text[p]);
      ++p;
      ++length;
    }
    if (!at_end() && text[p] == '.') {
      // An embedded IPv4 address fills the last two groups, in strict dotted decimal.
      if (length == 0) return std::nullopt;
      // The digits were read as hex, so step back and read them again as decimal.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!at_end()) {
        if (numbers_seen > 0) {
          if (text[p] != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (at_end() || !ascii::is_digit(text[p])) return std::nullopt;
        std::optional<unsigned> ipv4_piece;
        while (!at_end() && ascii::is_digit(text[p])) {
          unsigned number = static_cast<unsigned>(text[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A second digit after a leading 0 is refused, so "0" passes and "01" does not.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a group: 1 then 2 gives 0x0102.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!at_end() && text[p] == ':') {
      ++p;
      if (at_end()) return std::nullopt;
    } else if (!at_end()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Groups read after the "::" move to the end, last one first. For "1::2", compress is 2 and
    // piece 3, so one swap moves the 2 from index 2 to index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::size_t serialise_ipv4(std::uint32_t address, char* out) {
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) out[n++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) out[n++] = static_cast<char>('0' + byte / 10 % 10);
    out[n++] = static_cast<char>('0' + byte % 10);
    if (shift != 0) out[n++] = '.';
  }
  return n;
}

std::size_t serialise_ipv6(const Ipv6Address& address, char* out) {
  // The first longest run of at least two zero groups is the one written as "::".
  std::size_t compress = address.size();
  // Starting at 1 keeps a single zero group from being compressed.
  std::size_t best = 1;
  for (std::size_t i = 0; i < address.size();) {
    std::size_t run = 0;
    while (i + run < address.size() && address[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i == compress) {
      out[n++] = ':';
      // Elsewhere the group before the run has already written the first colon.
      if (i == 0) out[n++] = ':';
      i += best - 1;
      continue;
    }
    unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out[n++] = HEX_DIGITS[digit];
        started = true;
      }
    }
    if (i != 7) out[n++] = ':';
  }
  return n;
}

}  // namespace halvora
