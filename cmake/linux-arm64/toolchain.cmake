# Cross-compiles the whole project for Linux on arm64 (aarch64) on a Debian x86-64 machine, and
# runs what it builds under QEMU's user-mode emulator:
#   cmake -S . -B build-arm64 --toolchain cmake/linux-arm64/toolchain.cmake -DHALVORA_BENCHMARKS=OFF
# It needs Debian's cross compiler (g++-aarch64-linux-gnu), qemu-user-static, and, with arm64
# added to dpkg's architectures, the arm64 C library and the project's libraries for arm64
# (libc6-dev, libstdc++6, libmd-dev, libgtest-dev, libgmock-dev); scripts/test's arm64 pass
# installs them. Boost's and fast_float's headers are the build machine's: they are the same on
# every architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(_halvora_triplet aarch64-linux-gnu)

set(CMAKE_C_COMPILER ${_halvora_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${_halvora_triplet}-g++)

# One C library for linking and running: the arm64 one of the system's own multiarch layout
# (libc6:arm64, as on an arm64 Debian machine), not the cross compiler's copy in
# /usr/aarch64-linux-gnu, a different build of it. The programs are linked against the former's
# start files and libraries (-B and -L come before the compiler's own directories), and QEMU
# runs them with its loader and libraries at their usual places. A loader of one build with a C
# library of the other hangs at the first thread a program starts.
set(_halvora_libdir /usr/lib/${_halvora_triplet})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B${_halvora_libdir}/ -L${_halvora_libdir}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-B${_halvora_libdir}/ -L${_halvora_libdir}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-B${_halvora_libdir}/ -L${_halvora_libdir}")

# pkg-config (libmd) reads the arm64 package's file, and no other architecture's.
set(ENV{PKG_CONFIG_LIBDIR} ${_halvora_libdir}/pkgconfig:/usr/share/pkgconfig)

# QEMU runs the programs: CTest's tests, the listing of each GoogleTest program's tests, and the
# tests' own starts of the relay and the doctor (tests/CMakeLists.txt hands the command to them).
# -L /: the arm64 loader and libraries at their usual places on this machine, whatever
# directory QEMU was built to look in first.
find_program(HALVORA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVORA_QEMU_AARCH64} -L /)
