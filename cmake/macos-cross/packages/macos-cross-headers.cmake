# The header-only libraries of the cross build are the build machine's own (Boost, fast_float,
# and Google Benchmark's header): headers that read the same on every platform. The compiler sees
# a directory that holds links to just them, never the build machine's whole include directory,
# whose C library is Linux's.
set(HALVORA_CROSS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/macos-cross-include)

# An imported target whose users see LIBRARY's headers in that directory, and nothing to link.
function(halvora_cross_header_target target library)
  if(NOT EXISTS ${HALVORA_HOST_INCLUDE_DIR}/${library})
    message(FATAL_ERROR "macOS cross build: no ${HALVORA_HOST_INCLUDE_DIR}/${library}")
  endif()
  file(MAKE_DIRECTORY ${HALVORA_CROSS_INCLUDE_DIR})
  file(CREATE_LINK ${HALVORA_HOST_INCLUDE_DIR}/${library} ${HALVORA_CROSS_INCLUDE_DIR}/${library}
    SYMBOLIC)
  if(NOT TARGET ${target})
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${HALVORA_CROSS_INCLUDE_DIR})
  endif()
endfunction()
