// The rules of the members the relay reads, each one record of its name, its test and its
// explanation, shared by every table that names it.
#pragma once

#include "frames/table_walker.h"

namespace halvora {

extern const StringRule KEY_RULE;             // pk, hub_pk, device_pk
extern const StringRule NONCE_RULE;           // cnonce, snonce, code
extern const StringRule SIG_RULE;             // sig
extern const StringRule ORIGIN_RULE;          // origin
extern const StringRule REFUSAL_REASON_RULE;  // reason
extern const StringRule SEED_RESULT_RULE;     // result
extern const NumberRule EXPIRES_IN_RULE;      // expires_in

}  // namespace halvora
