# Two builds of one commit, in different directories and at different times, give the same
# bytes: no path of the source or build tree is recorded in what the compiler writes (the names
# of source files, debug information), only paths relative to them. The packages' archive times
# come from the commit (scripts/package sets SOURCE_DATE_EPOCH).
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-ffile-prefix-map=a=b" HALVORA_HAS_FILE_PREFIX_MAP)
if(HALVORA_HAS_FILE_PREFIX_MAP)
  add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)
endif()
