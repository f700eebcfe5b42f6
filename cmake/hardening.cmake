# Compiler and linker hardening for every target, as distributions build their own packages.
# ELF toolchains only (gcc and clang on Linux and the BSDs): Apple's toolchain builds
# position-independent, stack-protected and fortified code by default, and is left to do so.
# Each flag is added only where the compiler and linker take it without a warning: a build that
# prints one fails its pass.
if(NOT CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  return()
endif()

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Position-independent executables, so that the loader places the program at a random address;
# every library of ours is compiled for it too.
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Checks a flag with warnings made errors, so that one the compiler only warns about is left out.
function(halvora_hardening_flag flag variable)
  set(CMAKE_REQUIRED_FLAGS -Werror)
  check_cxx_compiler_flag(${flag} ${variable})
  if(${variable})
    add_compile_options(${flag})
  endif()
endfunction()

halvora_hardening_flag(-fstack-protector-strong HALVORA_HAS_STACK_PROTECTOR_STRONG)
# Large stack frames are probed page by page, so that a stack cannot grow past its guard page
# into other memory.
halvora_hardening_flag(-fstack-clash-protection HALVORA_HAS_STACK_CLASH_PROTECTION)
# Indirect branches land only on marked targets, and returns are checked against a shadow stack
# where the processor and the system enforce them.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  halvora_hardening_flag(-fcf-protection HALVORA_HAS_CF_PROTECTION)
  # The linker marks a program as built for both only when every object in it is marked, and
  # Debian 12's C library start files (crt1, crti, crtn) and libmd's digest object are not,
  # though built from plain calls and returns, which is all the shadow stack (the one of the
  # two that Linux enforces for programs) asks of them. The mark is set for the whole program.
  if(HALVORA_HAS_CF_PROTECTION)
    check_linker_flag(CXX "-Wl,-z,ibt,-z,shstk" HALVORA_HAS_CET_MARKS)
    if(HALVORA_HAS_CET_MARKS)
      add_link_options(-Wl,-z,ibt,-z,shstk)
    endif()
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  # The same on arm64, as Debian builds its arm64 packages: return addresses signed and
  # checked (pointer authentication), and indirect branches landing only on marked targets
  # (BTI) where every object of the program is marked. Debian 12's C library start files are
  # not, so there the linker leaves the program unmarked and only the return addresses are
  # checked (forcing the mark, -z force-bti, makes the linker warn of each unmarked object).
  # Both are hint instructions that processors without the features skip.
  halvora_hardening_flag(-mbranch-protection=standard HALVORA_HAS_BRANCH_PROTECTION)
endif()

# The C library's checked variants of memcpy, read and the like, where the compiler can tell an
# object's size: level 3 where the compiler and library support it (sizes known only at run time
# too), else 2. Only with optimisation, which the checks need, and not with AddressSanitizer,
# whose own interceptors check those calls. Left alone when the flags given to the build or the
# compiler itself define it already (some distributions' compilers do): a second definition is a
# warning.
set(HALVORA_FORTIFY_GIVEN FALSE)
foreach(flags CMAKE_C_FLAGS CMAKE_CXX_FLAGS CMAKE_C_FLAGS_${CMAKE_BUILD_TYPE}
              CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
  if("${${flags}}" MATCHES "_FORTIFY_SOURCE")
    set(HALVORA_FORTIFY_GIVEN TRUE)
  endif()
endforeach()
if(NOT HALVORA_FORTIFY_GIVEN AND NOT HALVORA_SANITIZE)
  set(CMAKE_REQUIRED_FLAGS "-O2")
  check_cxx_source_compiles("
    #include <cstring>
    #ifdef _FORTIFY_SOURCE
    #error the compiler defines _FORTIFY_SOURCE itself
    #endif
    int main() { return 0; }" HALVORA_FORTIFY_UNDEFINED)
  if(HALVORA_FORTIFY_UNDEFINED)
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=3 -Werror")
    check_cxx_source_compiles("
      #include <cstring>
      #if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
      #error no level 3
      #endif
      int main() { return 0; }" HALVORA_HAS_FORTIFY_3)
    set(CMAKE_REQUIRED_FLAGS "-O2 -D_FORTIFY_SOURCE=2 -Werror")
    check_cxx_source_compiles("
      #include <cstring>
      int main() { return 0; }" HALVORA_HAS_FORTIFY_2)
    unset(CMAKE_REQUIRED_FLAGS)
    set(level "")
    if(HALVORA_HAS_FORTIFY_3)
      set(level 3)
    elseif(HALVORA_HAS_FORTIFY_2)
      set(level 2)
    endif()
    if(level)
      add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=${level}>)
    endif()
  endif()
endif()

# Relocations resolved at start and their table made read-only, so that no function pointer of
# the loader's can be overwritten later.
check_linker_flag(CXX "-Wl,-z,relro,-z,now" HALVORA_HAS_RELRO_NOW)
if(HALVORA_HAS_RELRO_NOW)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
