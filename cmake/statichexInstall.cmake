# SPDX-License-Identifier: MIT
# Install rules for the library, its header, the statichex tool and the files
# that let other builds find them: a CMake package (find_package(statichex
# CONFIG)) and a pkg-config file. The CMake package finds its prefix from its
# own place, so an installed tree, a .deb and a Windows zip can all be moved;
# the pkg-config file names the prefix it was installed into (below).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STATICHEX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/statichex)

# Runtime: the shared object and its SONAME link (the DLL on Windows).
# Development: the header, the link-time names and the package files.
install(TARGETS statichex
  EXPORT statichex-targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
# statichex_layout.h is for device firmware: the layout's offsets and a
# freestanding reader, no library needed.
install(FILES ${PROJECT_SOURCE_DIR}/include/statichex.h ${PROJECT_SOURCE_DIR}/include/statichex_layout.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

if(TARGET statichex_cli)
  install(TARGETS statichex_cli
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  # statichex(1), where help2man was there to make it (tools/CMakeLists.txt).
  if(TARGET statichex_man)
    install(FILES ${STATICHEX_MAN_PAGE_GZ}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
  endif()
endif()

install(EXPORT statichex-targets
  NAMESPACE statichex::
  FILE statichex-targets.cmake
  DESTINATION ${STATICHEX_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/statichex-config.cmake.in
  ${PROJECT_BINARY_DIR}/statichex-config.cmake
  INSTALL_DESTINATION ${STATICHEX_CMAKE_DIR})
# The major version is the SOVERSION: any 0.x package satisfies a request for
# 0.y with y <= x, and never one for 1.0.
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/statichex-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/statichex-config.cmake
    ${PROJECT_BINARY_DIR}/statichex-config-version.cmake
  DESTINATION ${STATICHEX_CMAKE_DIR} COMPONENT Development)

# The .pc file. On Linux its prefix is the install prefix itself, computed
# when the files are installed (`cmake --install --prefix DIR`, DESTDIR
# staging and cpack included), so that a /usr install gives pkg-config the
# plain -I/usr/include and -L/usr/lib/<triplet> it recognises as the
# system's and drops, and a tree installed elsewhere names its own
# directories. A Windows zip is unpacked wherever its user likes: there the
# prefix is found from the .pc file's own place (pkg-config's ${pcfiledir}).
# An absolute CMAKE_INSTALL_LIBDIR or _INCLUDEDIR is used as it stands.
set(STATICHEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(STATICHEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(STATICHEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(STATICHEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(STATICHEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(WIN32)
  file(RELATIVE_PATH STATICHEX_PC_UP /prefix/${STATICHEX_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" STATICHEX_PC_UP "${STATICHEX_PC_UP}")
  set(STATICHEX_PC_PREFIX "\${pcfiledir}/${STATICHEX_PC_UP}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/statichex.pc.in
    ${PROJECT_BINARY_DIR}/statichex.pc @ONLY)
else()
  # Everything but the prefix now; the prefix at install time, below.
  set(STATICHEX_PC_PREFIX "@STATICHEX_PC_PREFIX@")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/statichex.pc.in
    ${PROJECT_BINARY_DIR}/statichex.pc.install-in @ONLY)
  install(CODE "
    set(STATICHEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    if(STATICHEX_PC_PREFIX STREQUAL \"\")
      set(STATICHEX_PC_PREFIX /)
    endif()
    configure_file(\"${PROJECT_BINARY_DIR}/statichex.pc.install-in\"
      \"${PROJECT_BINARY_DIR}/statichex.pc\" @ONLY)"
    COMPONENT Development)
endif()
install(FILES ${PROJECT_BINARY_DIR}/statichex.pc
  DESTINATION ${STATICHEX_PC_DIR} COMPONENT Development)

if(WIN32)
  # What a Windows integrator needs beside the DLL and its MinGW import
  # library: the .def file (for an MSVC import library) and a short README.
  install(FILES ${PROJECT_SOURCE_DIR}/src/statichex.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/README-windows.txt
    DESTINATION . RENAME README.txt COMPONENT Development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION . RENAME LICENSE.txt COMPONENT Development)
else()
  install(FILES ${STATICHEX_COPYRIGHT_FILE}
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
  # The manual's README and the reference it links to, which statichex(1)
  # names under SEE ALSO.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    COMPONENT Runtime FILES_MATCHING PATTERN "*.md")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/statichexPackaging.cmake)
