// Cost of valid_origin, run on every "hello": time per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "url/origin.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Every allocation in the program passes through here, so the loop's share can be counted.
// (g++ cannot see that the deletes below pair with this new, hence the pragma.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::string origin_of_size(std::size_t size) {
  std::string text = "https://";
  while (text.size() < size) text += (text.size() % 64 == 63 && text.size() + 1 < size) ? '.' : 'a';
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  long before = allocations.load();
  for (auto _ : state) {
    std::string_view view = text;
    benchmark::DoNotOptimize(view);
    bool answer = halvora::valid_origin(view);
    benchmark::DoNotOptimize(answer);
  }
  long made = allocations.load() - before;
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
