# SPDX-License-Identifier: MIT
# statichex.dll for 64-bit Windows (x64) with MinGW-w64; tests run in Wine.
#   cmake -S . -B build/win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(STATICHEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(STATICHEX_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)

# MinGW's GCC does not align the stack to the 64 bytes that its aligned
# spills of 512-bit registers assume (GCC bug 54412). The assembler then
# encodes every aligned vector move as an unaligned one, which takes any
# address at the same speed, so the AVX-512 IFMA kernels are safe in the
# DLL; STATICHEX_UNALIGNED_VECTOR_MOVES tells the sources that they may be
# compiled (src/bignum/bignum_internal.h).
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DSTATICHEX_UNALIGNED_VECTOR_MOVES")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DSTATICHEX_UNALIGNED_VECTOR_MOVES")
