#include "frames/requests.h"

#include <array>

#include "frames/message_table.h"
#include "frames/validators.h"
#include "url/origin.h"

namespace halvora {
namespace {

// The relay names itself to the hub; whatever `client` the extension sends is dropped.
constexpr MemberRule CLIENT = {
    .name = "client", .form = MemberForm::constant, .constant = "extension"};

constexpr std::array HELLO_MEMBERS = {CLIENT, string_rule("pk", valid_key),
                                      string_rule("cnonce", valid_nonce),
                                      string_rule("origin", valid_origin)};
constexpr std::array SIG_MEMBERS = {string_rule("sig", valid_sig)};
constexpr std::array SEED_MEMBERS = {string_rule("code", valid_nonce),
                                     string_rule("sig", valid_sig)};

// The extension's requests, in the order their names are tried.
constexpr std::array<MessageType, 5> BROWSER_REQUESTS = {{
    {"hello", VERSIONS_2_3, HELLO_MEMBERS},
    {"hello-seed", VERSIONS_3, HELLO_MEMBERS},
    {"prove", VERSIONS_2_3, SIG_MEMBERS},
    {"forget", VERSIONS_2_3, SIG_MEMBERS},
    {"seed", VERSIONS_3, SEED_MEMBERS},
}};

}  // namespace

std::span<const MessageType> browser_request_types() { return BROWSER_REQUESTS; }

bool translate_request(const JsonValue& message, std::string& out) {
  return translate_message(message, BROWSER_REQUESTS, out);
}

std::optional<std::string> translate_request(const JsonValue& message) {
  std::string out;
  if (!translate_request(message, out)) return std::nullopt;
  return out;
}

}  // namespace halvora
