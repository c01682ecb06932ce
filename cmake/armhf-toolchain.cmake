# Cross-compiles for the board: Debian armhf (ARMv7, hard float), using the
# cross compilers and Debian's multiarch libraries (the :armhf packages under
# /usr/lib/arm-linux-gnueabihf); there is no separate sysroot.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# CTest runs every test binary through user-mode emulation on a board-like
# CPU, so `ctest` in that build directory runs the ARM tests on this host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# The host's pkg-config would hand out the host's library paths; the triplet
# wrapper looks only at the armhf .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# A list, kept as a STRING: a FILEPATH entry would fold the arguments into
# one path. binfmt_misc is not relied on; qemu runs each binary explicitly.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-arm-static;-cpu;cortex-a8" CACHE STRING "Runs armhf binaries on the build host")

# Programs (compilers, code generators) are the host's; libraries, headers
# and CMake package files only the target's. With no sysroot the search
# paths are the ordinary ones, and CMAKE_LIBRARY_ARCHITECTURE picks the
# armhf directories among them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
