// The extension direction's per-message work: parsing one frame's payload and rebuilding the
// request for the hub. Reports the time and the heap allocations per message.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/basic_parser_impl.hpp>

#include "frames/json_reader.h"
#include "frames/requests.h"

#include "support/allocation_counter.h"

namespace {

const std::string HELLO =
    R"({"v":3,"t":"hello","pk":"MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=",)"
    R"("cnonce":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc","origin":"https://example.com"})";

const std::string PROVE =
    R"({"v":3,"t":"prove","sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw=="})";

// Frames of the largest size, 4096 bytes each. Typical ones of few members: a "hello" whose key
// is long (keys have no upper length), and a "prove" with one long unknown member. The worst
// case: a "prove" with as many distinct short unknown members as fit (575 in all), the most
// names one frame can make the JSON reader keep apart.
std::string largest_hello() {
  std::string text = R"({"v":3,"t":"hello","pk":"MCowBQYDK2VwAyEAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhc)";
  const std::string rest = R"(","cnonce":"yMnKy8zNzs_Q0dLT1NXW19jZ2tvc3d7f4OHi4-Tl5uc",)"
                           R"("origin":"https://example.com"})";
  text.append(4096 - text.size() - rest.size(), 'A');
  return text + rest;
}

std::string largest_prove(bool many_members) {
  std::string text = R"({"v":3,"t":"prove","sig":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8)"
                     R"(gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==")";
  constexpr std::size_t SIZE = 4096;
  if (!many_members) {
    text += R"(,"pad":")";
    text.append(SIZE - text.size() - 2, 'x');
    return text + "\"}";
  }
  for (unsigned i = 0;; ++i) {
    std::string name;
    for (unsigned n = i; name.empty() || n > 0; n /= 26) {
      name.push_back(static_cast<char>('A' + n % 26));  // never a member the type reads
    }
    const std::string member = ",\"" + name + "\":0";
    if (text.size() + member.size() + 1 > SIZE) break;
    text += member;
  }
  text.append(SIZE - 1 - text.size(), ' ');
  return text + "}";
}

const std::string LARGE_HELLO = largest_hello();
const std::string LARGE_FEW = largest_prove(false);
const std::string LARGE_MANY = largest_prove(true);

// As the relay loop uses them: one reader and one parsed value for every frame of the run.
void translate_frame(benchmark::State& state, const std::string& payload) {
  halvora::JsonReader reader(halvora::request_names());
  halvora::JsonValue message;
  std::string text;  // reused, as the relay loop reuses it
  std::size_t bytes = 0;
  const long before = halvora::bench::allocations();
  for (auto _ : state) {
    if (!reader.read_value(payload, message)) {
      state.SkipWithError("payload rejected");
      break;
    }
    if (!halvora::translate_request(message, text).accepted()) {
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
void BM_hello_4k_long_key(benchmark::State& state) { translate_frame(state, LARGE_HELLO); }
void BM_prove_4k_few_members(benchmark::State& state) { translate_frame(state, LARGE_FEW); }
void BM_prove_4k_many_members(benchmark::State& state) { translate_frame(state, LARGE_MANY); }

// The parse alone, the share of the work that the JSON reader owns.
void BM_parse_hello(benchmark::State& state) {
  halvora::JsonReader reader(halvora::request_names());
  halvora::JsonValue message;
  const long before = halvora::bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader.read_message(HELLO, message));
  }
  const long count = halvora::bench::allocations() - before;
  state.counters["allocs/msg"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
}

// The lower bound of any reader over Boost.JSON's basic_parser: the parser alone, with the
// reader's options and a handler that keeps nothing, over the same text.
struct IgnoringHandler {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
  using error_code = boost::system::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t, error_code&) { return true; }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  bool on_key_part(string_view, std::size_t, error_code&) { return true; }
  bool on_key(string_view, std::size_t, error_code&) { return true; }
  bool on_string_part(string_view, std::size_t, error_code&) { return true; }
  bool on_string(string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return true; }
  bool on_double(double, string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

// Kept out of line, so that a profile shows its cost per call.
[[gnu::noinline]] bool parse_ignoring(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = 127;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<IgnoringHandler> parser(options);
  boost::system::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && parser.done() && used == text.size();
}

void parse_alone(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    if (!parse_ignoring(text)) {
      state.SkipWithError("text rejected");
      break;
    }
  }
}

void BM_basic_parser_alone_hello(benchmark::State& state) { parse_alone(state, HELLO); }
void BM_basic_parser_alone_prove(benchmark::State& state) { parse_alone(state, PROVE); }

BENCHMARK(BM_hello);
BENCHMARK(BM_prove);
BENCHMARK(BM_hello_4k_long_key);
BENCHMARK(BM_prove_4k_few_members);
BENCHMARK(BM_prove_4k_many_members);
BENCHMARK(BM_parse_hello);
BENCHMARK(BM_basic_parser_alone_hello);
BENCHMARK(BM_basic_parser_alone_prove);

}  // namespace
