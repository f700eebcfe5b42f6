#include "frames/replies.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "frames/member_rules.h"
#include "frames/table_walker.h"
#include "frames/validators.h"

namespace halvora {
namespace {

constexpr std::array<MemberRule, 2> OFFER = {
    plain_member_rule("hub_pk", KEY_RULE),
    plain_member_rule("snonce", NONCE_RULE),
};
constexpr std::array<MemberRule, 3> OFFER_SEED = {
    plain_member_rule("hub_pk", KEY_RULE),
    plain_member_rule("device_pk", KEY_RULE),
    plain_member_rule("snonce", NONCE_RULE),
};
constexpr std::array<MemberRule, 1> ACCEPT_SEED = {
    plain_member_rule("sig", SIG_RULE),
};
constexpr std::array<MemberRule, 3> GRANT = {
    plain_member_rule("code", NONCE_RULE),
    number_member_rule("expires_in", EXPIRES_IN_RULE),
    plain_member_rule("sig", SIG_RULE),
};
constexpr std::array<MemberRule, 1> SEEDED = {
    plain_member_rule("result", SEED_RESULT_RULE),
};
constexpr std::array<MemberRule, 1> REFUSE = {
    plain_member_rule("reason", REFUSAL_REASON_RULE),
};

// Every member of a reply passes only with a Base64 alphabet or a word list: each is copied as
// it is. Tried in this order; the first exact name match decides.
constexpr std::array<MessageType, 6> HUB_REPLIES = {{
    {"offer", VERSIONS_2_3, OFFER},
    {"offer-seed", VERSIONS_3, OFFER_SEED},
    {"accept-seed", VERSIONS_3, ACCEPT_SEED},
    {"grant", VERSIONS_2_3, GRANT},
    {"seeded", VERSIONS_3, SEEDED},
    {"refuse", VERSIONS_2_3, REFUSE},
}};
static_assert(fits_walker(HUB_REPLIES));

constexpr NameSet REPLY_NAMES = names_read(HUB_REPLIES);

// Lays out the shortest round-trip digits `digits` (no trailing zeros), whose first digit has
// the decimal exponent `exponent`: plain notation from 1e-5 up to below 1e16, exponent
// notation outside that range.
std::string lay_out(std::string_view digits, int exponent) {
  const int n = static_cast<int>(digits.size());
  std::string text;
  text.reserve(24);
  if (exponent >= -5 && exponent <= 15 && n <= exponent + 1) {
    text.append(digits);
    text.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    text.append(".0");
  } else if (exponent >= 0 && exponent <= 15) {
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    text.append(digits.substr(0, point));
    text.push_back('.');
    text.append(digits.substr(point));
  } else if (exponent >= -5 && exponent <= -1) {
    text.append("0.");
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text.append(digits);
  } else {
    text.push_back(digits[0]);
    if (n >= 2) {
      text.push_back('.');
      text.append(digits.substr(1));
    }
    text.push_back('e');
    text.push_back(exponent > 0 ? '+' : '-');
    char buffer[8];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::abs(exponent));
    text.append(buffer, written.ptr);
  }
  return text;
}

// A decimal d.ddd x 10^exponent, its digits without the point.
struct Decimal {
  std::array<char, 17> digits{};
  std::size_t size = 0;
  int exponent = 0;
};

// Reads printf's "%e" form: digits around the point (whatever the locale writes for it), then
// "e", a sign and the exponent.
Decimal read_printed(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] >= '0' && text[i] <= '9' && d.size < d.digits.size()) d.digits[d.size++] = text[i];
  }
  if (i + 2 < text.size()) {
    std::from_chars(text.data() + i + 2, text.data() + text.size(), d.exponent);
    if (text[i + 1] == '-') d.exponent = -d.exponent;
  }
  return d;
}

// Whether the decimal reads back as x. Written as an integer and an exponent, without a point,
// so that the reading does not depend on the locale.
bool reads_as(const Decimal& d, double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*se%d", static_cast<int>(d.size), d.digits.data(),
                d.exponent - static_cast<int>(d.size) + 1);
  return std::strtod(text, nullptr) == x;
}

// The next decimal up with as many digits: the last digit raised, carrying.
Decimal next_up(Decimal d) {
  std::size_t i = d.size;
  while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
  if (i > 0) {
    ++d.digits[i - 1];
  } else {  // 9.99 became 10.0: one more power of ten
    d.digits[0] = '1';
    ++d.exponent;
  }
  return d;
}

// The shortest decimal that reads back as x (positive and finite), and of those the nearest.
// std::to_chars finds it, but Apple's libc++ has floating-point to_chars only from macOS 13.3
// on, so it is found with the C library's correctly rounded printf and strtod instead: for each
// length, the nearest decimal of that length, and the next one up. The next one up matters only
// where x is a power of two: the double below it is half as far away as the one above, so the
// decimals that read as x reach farther up than down, and the nearest can miss while the next
// one up still reads as x. Seventeen digits always read back.
Decimal shortest_decimal(double x) {
  char text[40];
  for (int precision = 0; precision < 16; ++precision) {
    const int n = std::snprintf(text, sizeof text, "%.*e", precision, x);
    const Decimal nearest = read_printed(std::string_view(text, static_cast<std::size_t>(n)));
    if (reads_as(nearest, x)) return nearest;
    const Decimal up = next_up(nearest);
    if (reads_as(up, x)) return up;
  }
  const int n = std::snprintf(text, sizeof text, "%.16e", x);
  Decimal full = read_printed(std::string_view(text, static_cast<std::size_t>(n)));
  while (full.size > 1 && full.digits[full.size - 1] == '0') --full.size;
  return full;
}

}  // namespace

bool valid_expires_in(double x) { return std::isfinite(x) && x > 0; }

std::span<const MessageType> hub_reply_types() { return HUB_REPLIES; }

Walked translate_reply(const JsonValue& value, std::string& out) {
  return translate_message(value, HUB_REPLIES, out);
}

const NameSet& reply_names() { return REPLY_NAMES; }

std::string expires_in_text(double x) {
  // Whole numbers of ordinary size read best as plain integers: 300.0 and 3e2 become 300.
  if (x >= 0 && x < 1e15 && x == std::trunc(x)) {
    char buffer[24];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(x));
    return std::string(buffer, written.ptr);
  }
  if (!std::isfinite(x) || x <= 0) return "0";  // outside the contract: never accepted
  const Decimal shortest = shortest_decimal(x);
  return lay_out(std::string_view(shortest.digits.data(), shortest.size), shortest.exponent);
}

}  // namespace halvora
