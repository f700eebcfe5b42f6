# Google Benchmark for the macOS cross build: its header only, the build machine's (there is no
# macOS build of the library to link). The benchmarks are compiled and not linked: bench/ sees
# HALVORA_BENCHMARK_HEADER_ONLY.
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
foreach(target benchmark::benchmark benchmark::benchmark_main)
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${HALVORA_CROSS_INCLUDE_DIR})
  endif()
endforeach()
set(HALVORA_BENCHMARK_HEADER_ONLY TRUE)
