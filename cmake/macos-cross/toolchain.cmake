# Cross-compiles the whole project for macOS 11 and later on Linux, with Zig's clang, libc++ and
# macOS headers (CommonCrypto among them) and Zig's Mach-O linker:
#   cmake -S . -B build-macos-arm64 --toolchain cmake/macos-cross/toolchain.cmake \
#     -DHALVORA_MACOS_ARCH=arm64 -DHALVORA_GTEST_SOURCE_DIR=/usr/src/googletest
# HALVORA_MACOS_ARCH is arm64 or x86_64. Zig comes from npm (package.json here; scripts/test
# installs it). Nothing built here can run: the build shows that every target compiles and
# links for macOS, through the project's own if(APPLE) branches, flags and link lines.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11

set(HALVORA_MACOS_ARCH arm64 CACHE STRING "The macOS architecture to build for: arm64 or x86_64")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVORA_MACOS_ARCH HALVORA_HOST_INCLUDE_DIR)
if(HALVORA_MACOS_ARCH STREQUAL "arm64")
  set(_halvora_zig_arch aarch64)
elseif(HALVORA_MACOS_ARCH STREQUAL "x86_64")
  set(_halvora_zig_arch x86_64)
else()
  message(FATAL_ERROR "HALVORA_MACOS_ARCH is \"${HALVORA_MACOS_ARCH}\": use arm64 or x86_64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${HALVORA_MACOS_ARCH})

# Each compiler is a wrapper that names Zig's target (bin/zig-tool says why it is a wrapper).
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/bin/${_halvora_zig_arch}-macos-cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/bin/${_halvora_zig_arch}-macos-c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/bin/zig-ar CACHE FILEPATH "Archiver" FORCE)
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/bin/zig-ranlib CACHE FILEPATH "Ranlib" FORCE)
# Zig brings the macOS headers and libraries itself: there is no SDK to name, and the target it
# is given fixes the architecture and the oldest release (it ignores -mmacosx-version-min).
set(CMAKE_OSX_SYSROOT "" CACHE PATH "No SDK: Zig has the macOS headers" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "Fixed by Zig's target" FORCE)

# Programs (python3 for the script tests) are the build machine's; headers, libraries and
# packages only those of the cross build: Boost, fast_float and Google Benchmark's header in
# packages/.
set(HALVORA_HOST_INCLUDE_DIR /usr/include CACHE PATH
  "Where the build machine keeps the Boost and fast_float headers")
set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR}/packages)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH "Boost for the macOS cross build" FORCE)
set(FastFloat_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH "fast_float for the macOS cross build"
  FORCE)
set(benchmark_DIR ${CMAKE_CURRENT_LIST_DIR}/packages CACHE PATH
  "Google Benchmark's header for the macOS cross build" FORCE)

# Nothing built can run here, so CTest would find no test in a GoogleTest program: they are
# listed when the tests are run (on a Mac), not after each build.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
