# SPDX-License-Identifier: MIT
# The library and its unit tests for 64-bit Arm Linux with Debian's cross
# compiler (g++-aarch64-linux-gnu); CTest runs the test programs under
# qemu-user, which finds the target's C and C++ runtime in the cross
# compiler's sysroot.
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
# The tool is off by default here: it needs libmd for the target system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(STATICHEX_AARCH64_TRIPLE aarch64-linux-gnu)

find_program(STATICHEX_AARCH64_CC NAMES ${STATICHEX_AARCH64_TRIPLE}-gcc)
find_program(STATICHEX_AARCH64_CXX NAMES ${STATICHEX_AARCH64_TRIPLE}-g++)
if(NOT STATICHEX_AARCH64_CC OR NOT STATICHEX_AARCH64_CXX)
  message(FATAL_ERROR "no ${STATICHEX_AARCH64_TRIPLE}-g++ found: install the cross compiler "
    "(scripts/deps.sh arm, as root, or apt-get install g++-aarch64-linux-gnu) "
    "and configure again in a new build directory")
endif()
set(CMAKE_C_COMPILER ${STATICHEX_AARCH64_CC})
set(CMAKE_CXX_COMPILER ${STATICHEX_AARCH64_CXX})

set(CMAKE_FIND_ROOT_PATH /usr/${STATICHEX_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(STATICHEX_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(STATICHEX_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${STATICHEX_QEMU_AARCH64} -L /usr/${STATICHEX_AARCH64_TRIPLE})
endif()
