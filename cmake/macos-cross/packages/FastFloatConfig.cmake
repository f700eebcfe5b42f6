# fast_float for the macOS cross build: the build machine's header-only library, through a
# directory of its own (macos-cross-headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/macos-cross-headers.cmake)
if(NOT TARGET FastFloat::fast_float)
  add_library(FastFloat::fast_float INTERFACE IMPORTED)
  set_target_properties(FastFloat::fast_float PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${HALVORA_CROSS_INCLUDE_DIR})
endif()
