# Install rules for the library, its header, the statichex tool and the files
# that let other builds find them: a CMake package (find_package(statichex
# CONFIG)) and a pkg-config file. Every path is relative to the install
# prefix, so an installed tree, a .deb and a Windows zip can all be moved.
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
install(FILES ${PROJECT_SOURCE_DIR}/include/statichex.h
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

# The .pc file finds its prefix from its own place, so it stays right when the
# tree is installed with another prefix or unpacked somewhere else; only an
# absolute CMAKE_INSTALL_LIBDIR or _INCLUDEDIR makes it give fixed paths.
set(STATICHEX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(STATICHEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(STATICHEX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(STATICHEX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH STATICHEX_PC_UP /prefix/${STATICHEX_PC_DIR} /prefix)
  string(REGEX REPLACE "/$" "" STATICHEX_PC_UP "${STATICHEX_PC_UP}")
  set(STATICHEX_PC_PREFIX "\${pcfiledir}/${STATICHEX_PC_UP}")
  set(STATICHEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(STATICHEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/statichex.pc.in
  ${PROJECT_BINARY_DIR}/statichex.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/statichex.pc
  DESTINATION ${STATICHEX_PC_DIR} COMPONENT Development)

if(WIN32)
  # What a Windows integrator needs beside the DLL and its MinGW import
  # library: the .def file (for an MSVC import library) and a short README.
  install(FILES ${PROJECT_SOURCE_DIR}/src/statichex.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/README-windows.txt
    DESTINATION . RENAME README.txt COMPONENT Development)
else()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/statichexPackaging.cmake)
