# Boost for the macOS cross build: the build machine's headers (Asio and Boost.JSON are used
# header-only), through a directory of their own (macos-cross-headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${HALVORA_CROSS_INCLUDE_DIR})
endif()
set(Boost_INCLUDE_DIRS ${HALVORA_CROSS_INCLUDE_DIR})
