/*
 * Defines the shared rule records, each tying a test to its name and to the function that words
 * its failure. The constants have external linkage only because the included header declares them
 * extern; without it, const would make them local to this file.
 */
#include "frames/member_rules.h"

#include "frames/field_faults.h"
#include "frames/replies.h"
#include "frames/validators.h"
#include "frames/word_lists.h"
#include "url/origin.h"

namespace halvora {

const StringRule KEY_RULE = {"key", valid_key, explain_key};
const StringRule NONCE_RULE = {"nonce", valid_nonce, explain_nonce};
const StringRule SIG_RULE = {"signature", valid_sig, explain_sig};
const StringRule ORIGIN_RULE = {"origin", valid_origin, explain_origin};
const StringRule REFUSAL_REASON_RULE = {"refusal reason", is_refusal_reason,
                                        explain_refusal_reason};
const StringRule SEED_RESULT_RULE = {"seeding result", is_seed_result, explain_seed_result};
// The only rule over a double; it carries one function more than the string rules.
const NumberRule EXPIRES_IN_RULE = {"positive number", valid_expires_in, explain_expires_in,
                                    expires_in_text};

}  // namespace halvora
