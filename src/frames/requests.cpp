#include "frames/requests.h"

#include <array>

#include "frames/member_rules.h"
#include "frames/table_walker.h"
#include "frames/validators.h"

namespace halvora {
namespace {

// The relay names itself to the hub; whatever `client` the extension sends is dropped.
constexpr MemberRule CLIENT = constant_member("client", "extension");

// Keys, nonces, codes and signatures pass only with a Base64 alphabet: they are copied as they
// are. An origin may hold any printable character, and is written with escapes.
constexpr std::array HELLO_MEMBERS = {CLIENT, plain_member_rule("pk", KEY_RULE),
                                      plain_member_rule("cnonce", NONCE_RULE),
                                      string_member_rule("origin", ORIGIN_RULE)};
constexpr std::array SIG_MEMBERS = {plain_member_rule("sig", SIG_RULE)};
constexpr std::array SEED_MEMBERS = {plain_member_rule("code", NONCE_RULE),
                                     plain_member_rule("sig", SIG_RULE)};

// The extension's requests, in the order their names are tried.
constexpr std::array<MessageType, 5> BROWSER_REQUESTS = {{
    {"hello", VERSIONS_2_3, HELLO_MEMBERS},
    {"hello-seed", VERSIONS_3, HELLO_MEMBERS},
    {"prove", VERSIONS_2_3, SIG_MEMBERS},
    {"forget", VERSIONS_2_3, SIG_MEMBERS},
    {"seed", VERSIONS_3, SEED_MEMBERS},
}};
static_assert(fits_walker(BROWSER_REQUESTS));

constexpr NameSet REQUEST_NAMES = names_read(BROWSER_REQUESTS);

}  // namespace

std::span<const MessageType> browser_request_types() { return BROWSER_REQUESTS; }

Walked translate_request(const JsonValue& message, std::string& out) {
  return translate_message(message, BROWSER_REQUESTS, out);
}

const NameSet& request_names() { return REQUEST_NAMES; }

}  // namespace halvora
