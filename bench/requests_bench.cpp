// The extension direction's per-message work: parsing one frame's payload and rebuilding the
// request for the hub. Reports the time and the heap allocations per message.
#include <benchmark/benchmark.h>

#include <string>

#include "frames/envelope.h"
#include "frames/requests.h"

#include "support/allocation_counter.h"

namespace {

const std::string HELLO =
    R"({"v":3,"t":"hello","pk":"MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("cnonce":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc","origin":"https://example.com"})";

const std::string PROVE =
    R"({"v":3,"t":"prove","sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})";

// As the relay loop uses them: one parsed value reused for every frame of the run.
void translate_frame(benchmark::State& state, const std::string& payload) {
  halvora::JsonValue message;
  std::string text;  // reused, as the relay loop reuses it
  std::size_t bytes = 0;
  const long before = halvora::bench::allocations();
  for (auto _ : state) {
    if (!halvora::parse_message(payload, message)) {
      state.SkipWithError("payload rejected");
      break;
    }
    if (!halvora::translate_request(message, text)) {
      state.SkipWithError("request rejected");
      break;
    }
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  const long count = halvora::bench::allocations() - before;
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_hello(benchmark::State& state) { translate_frame(state, HELLO); }
void BM_prove(benchmark::State& state) { translate_frame(state, PROVE); }

// The parse alone, the share of the work that the envelope owns.
void BM_parse_hello(benchmark::State& state) {
  halvora::JsonValue message;
  const long before = halvora::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvora::parse_message(HELLO, message));
  }
  const long count = halvora::bench::allocations() - before;
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_hello);
BENCHMARK(BM_prove);
BENCHMARK(BM_parse_hello);

}  // namespace
