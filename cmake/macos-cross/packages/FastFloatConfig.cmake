# fast_float for the macOS cross build: the build machine's header-only library, through a
# directory of its own (macos-cross-headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
halvora_cross_header_target(FastFloat::fast_float fast_float)
