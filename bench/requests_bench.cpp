// The extension direction's per-message work: parsing one frame's payload and rebuilding the
// request for the hub. Reports the time and the heap allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "frames/envelope.h"
#include "frames/requests.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// Kept out of line, as the library's own are: inlined into the same function as a std::free,
// the replacement pair would look mismatched to the compiler.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

const std::string HELLO =
    R"({"v":3,"t":"hello","pk":"MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("cnonce":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc","origin":"https://example.com"})";

const std::string PROVE =
    R"({"v":3,"t":"prove","sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})";

// As the relay loop uses them: one parsed value reused for every frame of the run.
void translate_frame(benchmark::State& state, const std::string& payload) {
  halvora::JsonValue message;
  std::size_t bytes = 0;
  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (!halvora::parse_message(payload, message)) {
      state.SkipWithError("payload rejected");
      break;
    }
    std::optional<std::string> text = halvora::translate_request(message);
    if (!text) {
      state.SkipWithError("request rejected");
      break;
    }
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  const long count = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_hello(benchmark::State& state) { translate_frame(state, HELLO); }
void BM_prove(benchmark::State& state) { translate_frame(state, PROVE); }

// The parse alone, the share of the work that the envelope owns.
void BM_parse_hello(benchmark::State& state) {
  halvora::JsonValue message;
  const long before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvora::parse_message(HELLO, message));
  }
  const long count = allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_hello);
BENCHMARK(BM_prove);
BENCHMARK(BM_parse_hello);

}  // namespace
