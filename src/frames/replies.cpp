#include "frames/replies.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "frames/message_table.h"
#include "frames/validators.h"
#include "frames/word_lists.h"

namespace halvora {
namespace {

constexpr std::array<MemberRule, 2> OFFER = {
    string_rule("hub_pk", valid_key),
    string_rule("snonce", valid_nonce),
};
constexpr std::array<MemberRule, 3> OFFER_SEED = {
    string_rule("hub_pk", valid_key),
    string_rule("device_pk", valid_key),
    string_rule("snonce", valid_nonce),
};
constexpr std::array<MemberRule, 1> ACCEPT_SEED = {
    string_rule("sig", valid_sig),
};
constexpr std::array<MemberRule, 3> GRANT = {
    string_rule("code", valid_nonce),
    MemberRule{.name = "expires_in",
               .form = MemberForm::number,
               .number_test = valid_expires_in,
               .number_text = expires_in_text},
    string_rule("sig", valid_sig),
};
constexpr std::array<MemberRule, 1> SEEDED = {
    string_rule("result", is_seed_result),
};
constexpr std::array<MemberRule, 1> REFUSE = {
    string_rule("reason", is_refusal_reason),
};

// Tried in this order; the first exact name match decides.
constexpr std::array<MessageType, 6> HUB_REPLIES = {{
    {"offer", VERSIONS_2_3, OFFER},
    {"offer-seed", VERSIONS_3, OFFER_SEED},
    {"accept-seed", VERSIONS_3, ACCEPT_SEED},
    {"grant", VERSIONS_2_3, GRANT},
    {"seeded", VERSIONS_3, SEEDED},
    {"refuse", VERSIONS_2_3, REFUSE},
}};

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

}  // namespace

bool valid_expires_in(double x) { return std::isfinite(x) && x > 0; }

std::span<const MessageType> hub_reply_types() { return HUB_REPLIES; }

bool translate_reply(const JsonValue& value, std::string& out) {
  return translate_message(value, HUB_REPLIES, out);
}

std::optional<std::string> translate_reply(const JsonValue& value) {
  std::string out;
  if (!translate_reply(value, out)) return std::nullopt;
  return out;
}

std::string expires_in_text(double x) {
  char buffer[32];
  // Whole numbers of ordinary size read best as plain integers: 300.0 and 3e2 become 300.
  if (x >= 0 && x < 1e15 && x == std::trunc(x)) {
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint64_t>(x));
    return std::string(buffer, written.ptr);
  }

  // Without a precision, scientific to_chars yields the shortest digits that read back as x,
  // as "d", or "d.ddd", then "e", a sign and at least two exponent digits.
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  if (e == std::string_view::npos || e + 2 >= scientific.size()) {
    return std::string(scientific);  // not finite: outside the contract, written as is
  }

  char digits[20];
  std::size_t n = 0;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.' && n < sizeof digits) digits[n++] = c;
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + 2, scientific.data() + scientific.size(), exponent);
  if (scientific[e + 1] == '-') exponent = -exponent;
  return lay_out(std::string_view(digits, n), exponent);
}

}  // namespace halvora
