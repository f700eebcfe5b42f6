# Google Benchmark for the macOS cross build: its header only, the build machine's (there is no
# macOS build of the library to link). The benchmarks are compiled and not linked: bench/ sees
# HALVORA_BENCHMARK_HEADER_ONLY.
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
halvora_cross_header_target(benchmark::benchmark benchmark)
halvora_cross_header_target(benchmark::benchmark_main benchmark)
set(HALVORA_BENCHMARK_HEADER_ONLY TRUE)
