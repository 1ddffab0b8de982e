# SPDX-License-Identifier: MIT
# statichex.dll for 32-bit Windows (x86) with MinGW-w64; tests run in Wine
# (its i386 part, wine32:i386).
#   cmake -S . -B build/win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR X86)
set(STATICHEX_MINGW_TRIPLE i686-w64-mingw32)
set(STATICHEX_WINE_LOADER wine32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
