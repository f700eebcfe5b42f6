// The hub direction's per-message work: cutting one received line and rebuilding the reply.
// Reports the time and the heap allocations per message.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "frames/hub_lines.h"
#include "frames/replies.h"

#include "support/allocation_counter.h"

namespace {

const std::string OFFER_LINE =
    R"({"t":"offer","v":3,"hub_pk":"MCowBQYDK2VwAyEAAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("snonce":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc"})"
    "\n";

const std::string GRANT_LINE =
    R"({"t":"grant","v":3,"code":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","expires_in":300,)"
    R"("sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})"
    "\n";

// As the relay loop uses them: one input buffer and one list of values for the whole run.
void translate_line(benchmark::State& state, const std::string& line) {
  std::string buffer;
  buffer.reserve(6144);
  halvora::JsonReader reader(halvora::reply_names());
  std::vector<halvora::JsonValue> values;
  std::string text;  // reused, as the relay loop reuses it
  std::size_t bytes = 0;
  const long before = halvora::bench::allocations();
  for (auto _ : state) {
    buffer.append(line);
    if (!halvora::take_lines(buffer, values, reader) || values.size() != 1) {
      state.SkipWithError("line rejected");
      break;
    }
    if (!halvora::translate_reply(values.front(), text).accepted()) {
      state.SkipWithError("reply rejected");
      break;
    }
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(halvora::bench::allocations() - before),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_Offer(benchmark::State& state) { translate_line(state, OFFER_LINE); }
void BM_Grant(benchmark::State& state) { translate_line(state, GRANT_LINE); }

BENCHMARK(BM_Offer);
BENCHMARK(BM_Grant);

}  // namespace
