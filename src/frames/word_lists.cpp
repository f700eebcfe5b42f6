/*
 * Tells whether a word is in one of two fixed lists, by an exact, case-sensitive linear search.
 */
#include "frames/word_lists.h"

#include <algorithm>

namespace halvora {

bool is_refusal_reason(std::string_view word) {
  return std::find(REFUSAL_REASONS.begin(), REFUSAL_REASONS.end(), word) != REFUSAL_REASONS.end();
}

bool is_seed_result(std::string_view word) {
  return std::find(SEED_RESULTS.begin(), SEED_RESULTS.end(), word) != SEED_RESULTS.end();
}

}  // namespace halvora
