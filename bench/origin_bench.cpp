// Cost of valid_origin, run on every "hello": time per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include <string>

#include "url/origin.h"

#include "support/allocation_counter.h"

namespace {

// Dots land at index 63, 127 and so on, but never at the last index, so no text ends in a dot. At
// size 512, index 511 gets an 'a'; at 513 it gets a dot and an 'a' follows.
std::string origin_of_size(std::size_t size) {
  std::string text = "https://";
  while (text.size() < size) text += (text.size() % 64 == 63 && text.size() + 1 < size) ? '.' : 'a';
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  long before = halvora::bench::allocations();
  for (auto _ : state) {
    // Hiding the view from the optimizer keeps the call from being computed ahead or moved out of
    // the loop; doing the same to the answer keeps it from being dropped as unused.
    std::string_view view = text;
    benchmark::DoNotOptimize(view);
    bool answer = halvora::valid_origin(view);
    benchmark::DoNotOptimize(answer);
  }
  long made = halvora::bench::allocations() - before;
  // The text was built before the first reading, so its own allocation is not counted.
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(made) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_TypicalHttps(benchmark::State& state) { run(state, "https://example.com"); }
void BM_TypicalHttpWithPort(benchmark::State& state) { run(state, "http://localhost:8080"); }
void BM_Ipv6(benchmark::State& state) { run(state, "https://[2001:db8::1]:8443"); }
void BM_RejectedWithPath(benchmark::State& state) { run(state, "https://example.com/"); }
void BM_Longest512(benchmark::State& state) { run(state, origin_of_size(512)); }
void BM_TooLong513(benchmark::State& state) { run(state, origin_of_size(513)); }

}  // namespace

BENCHMARK(BM_TypicalHttps);
BENCHMARK(BM_TypicalHttpWithPort);
BENCHMARK(BM_Ipv6);
BENCHMARK(BM_RejectedWithPath);
BENCHMARK(BM_Longest512);
BENCHMARK(BM_TooLong513);
