# SPDX-License-Identifier: MIT
# Shared part of the MinGW-w64 toolchains; included by
# toolchain-mingw-x86_64.cmake and toolchain-mingw-i686.cmake after they set
# STATICHEX_MINGW_TRIPLE and STATICHEX_WINE_LOADER.
#
# The POSIX-threads flavour of the compilers is used because it provides
# std::mutex and std::thread in GCC 12; everything is linked statically
# (-static pulls in libwinpthread.a as well), so statichex.dll and the test
# programs import system DLLs only and run under Wine without the MinGW
# runtime DLLs on a path.
set(CMAKE_SYSTEM_NAME Windows)

find_program(STATICHEX_MINGW_CC NAMES ${STATICHEX_MINGW_TRIPLE}-gcc-posix ${STATICHEX_MINGW_TRIPLE}-gcc)
find_program(STATICHEX_MINGW_CXX NAMES ${STATICHEX_MINGW_TRIPLE}-g++-posix ${STATICHEX_MINGW_TRIPLE}-g++)
if(NOT STATICHEX_MINGW_CC OR NOT STATICHEX_MINGW_CXX)
  # Debian's package is named after the architecture with '-' for '_'.
  string(REGEX REPLACE "-.*" "" statichex_mingw_arch ${STATICHEX_MINGW_TRIPLE})
  string(REPLACE "_" "-" statichex_mingw_arch ${statichex_mingw_arch})
  message(FATAL_ERROR "no ${STATICHEX_MINGW_TRIPLE}-g++ found: install the MinGW-w64 cross "
    "compiler (scripts/deps.sh windows, as root, or apt-get install g++-mingw-w64-${statichex_mingw_arch}) "
    "and configure again in a new build directory")
endif()
set(CMAKE_C_COMPILER ${STATICHEX_MINGW_CC})
set(CMAKE_CXX_COMPILER ${STATICHEX_MINGW_CXX})
set(CMAKE_RC_COMPILER ${STATICHEX_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${STATICHEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the Windows programs through Wine, in a prefix that
# cmake/wine-run.sh creates on first use: this build directory's own, or
# STATICHEX_WINEPREFIX, which lets the x64 and x86 builds share one (a prefix
# holds some 1.2 GB of Wine's DLLs).
if(STATICHEX_WINE_LOADER)
  if(NOT STATICHEX_WINEPREFIX)
    set(STATICHEX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${STATICHEX_WINE_LOADER} ${STATICHEX_WINEPREFIX})
endif()
