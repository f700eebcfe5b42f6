# Boost for the macOS cross build: the build machine's headers (Asio and Boost.JSON are used
# header-only), through a directory of their own (macos-cross-headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
halvora_cross_header_target(Boost::headers boost)
set(Boost_INCLUDE_DIRS ${HALVORA_CROSS_INCLUDE_DIR})
