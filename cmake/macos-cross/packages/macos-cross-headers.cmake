# The header-only libraries of the cross build are the build machine's own (Boost, fast_float),
# and Google Benchmark's header: headers that read the same on every platform. The compiler sees a directory that holds only
# them, never the build machine's whole include directory, whose C library is Linux's.
set(HALVORA_CROSS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/macos-cross-include)
foreach(library boost fast_float benchmark)
  if(NOT EXISTS ${HALVORA_HOST_INCLUDE_DIR}/${library})
    message(FATAL_ERROR "macOS cross build: no ${HALVORA_HOST_INCLUDE_DIR}/${library}")
  endif()
  file(MAKE_DIRECTORY ${HALVORA_CROSS_INCLUDE_DIR})
  file(CREATE_LINK ${HALVORA_HOST_INCLUDE_DIR}/${library} ${HALVORA_CROSS_INCLUDE_DIR}/${library}
    SYMBOLIC)
endforeach()
