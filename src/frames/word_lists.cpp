#include "frames/word_lists.h"

#include <algorithm>

namespace halvora {

bool is_refusal_reason(std::string_view word) {
  return std::ranges::find(REFUSAL_REASONS, word) != REFUSAL_REASONS.end();
}

bool is_seed_result(std::string_view word) {
  return std::ranges::find(SEED_RESULTS, word) != SEED_RESULTS.end();
}

}  // namespace halvora
