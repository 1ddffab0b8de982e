# SPDX-License-Identifier: MIT
# statichex.dll for 64-bit Windows (x64) with MinGW-w64; tests run in Wine.
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(STATICHEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(STATICHEX_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
