// The closed word lists that hub replies carry.
#pragma once

#include <array>
#include <string_view>

namespace halvora {

// The size is written out: a twelfth word without raising 11 fails to compile, while too large a
// size leaves empty views at the end, which an empty word would match.
inline constexpr std::array<std::string_view, 11> REFUSAL_REASONS = {
    "denied",           "rate_limited",       "hub_signed_out",    "hub_not_enrolled",
    "step_up_required", "unavailable",        "origin_mismatch",   "client_key_revoked",
    "hub_other_account", "hub_private_vault", "protocol"};

inline constexpr std::array<std::string_view, 2> SEED_RESULTS = {"joined", "already"};

bool is_refusal_reason(std::string_view word);
bool is_seed_result(std::string_view word);

}  // namespace halvora
