# SPDX-License-Identifier: MIT
# CPack: one Debian package with the library, the header and the tool; on a
# Windows build, one zip per architecture (statichex-<version>-win64.zip or
# -win32.zip) with the DLL, its import library, the .def file, the header and
# a README.
set(CPACK_PACKAGE_NAME statichex)
set(CPACK_PACKAGE_VENDOR "statichex developers")
set(CPACK_PACKAGE_CONTACT "statichex developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Static data of one device as Intel HEX, with its SRP-6a verifier")
set(CPACK_PACKAGE_DESCRIPTION
  "A shared library exporting one C function, GenStaticHexStr, that a
device-programming tool calls to turn a short request (base address, setup
code, setup ID, optionally an instance UUID and a payload) into the Intel HEX
records of the device's static data, with a fresh salt and the SRP-6a
verifier of the setup code. Includes the public header, the CMake package and
pkg-config files, and the statichex command-line tool.")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(STATICHEX_WINDOWS_ARCH win64)
  else()
    set(STATICHEX_WINDOWS_ARCH win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${STATICHEX_WINDOWS_ARCH})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "statichex developers")
  # Depends comes from the binaries themselves (libc6, libstdc++6, libgcc-s1
  # at the versions the build used); shlibs and the ldconfig trigger let
  # other packages depend on libstatichex.so.0 the usual way. The tools
  # this takes (file, dpkg-shlibdeps) are looked for when cpack runs
  # (statichexCPackOptions.cmake), so that configuring the project, which a
  # user does far more often than packaging it, never asks for them.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  # With the Python module, two packages: statichex as before (the library,
  # its development files and the tool, one group), and python3-statichex
  # beside it, the module alone, which needs no other part of statichex
  # (it holds the library's code) but the python3 its ABI was built for.
  if(TARGET statichex_python)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    foreach(component RUNTIME DEVELOPMENT TOOLS)
      set(CPACK_COMPONENT_${component}_GROUP main)
    endforeach()
    set(CPACK_DEBIAN_MAIN_PACKAGE_NAME statichex)
    set(CPACK_DEBIAN_MAIN_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-statichex)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "The Python 3 module statichex: the images of the statichex library, read
back and checked, setup codes, and the production run of the statichex tool,
with the same results and errors as the tool.")
    string(REGEX REPLACE "^[0-9]+\\.([0-9]+)$" "\\1" statichex_python_minor ${STATICHEX_PYTHON_VERSION})
    math(EXPR statichex_python_next "${statichex_python_minor} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${STATICHEX_PYTHON_VERSION}), python3 (<< 3.${statichex_python_next})")
    # Byte code as Debian's own Python packages have it: compiled on
    # install, for the python3 that is there, and removed before the files
    # go (py3compile and py3clean come with python3-minimal).
    set(statichex_python_scripts ${CMAKE_BINARY_DIR}/python3-statichex-control)
    file(WRITE ${statichex_python_scripts}/postinst [=[#!/bin/sh
set -e
if [ "$1" = configure ] && command -v py3compile >/dev/null 2>&1; then
    py3compile -p python3-statichex
fi
]=])
    file(WRITE ${statichex_python_scripts}/prerm [=[#!/bin/sh
set -e
if command -v py3clean >/dev/null 2>&1; then
    py3clean -p python3-statichex
else
    dpkg -L python3-statichex | sed -n 's|/[^/]*\.py$|/__pycache__|p' | sort -u |
        while read -r cache; do rm -rf "$cache"; done
fi
]=])
    file(CHMOD ${statichex_python_scripts}/postinst ${statichex_python_scripts}/prerm
      PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
      WORLD_EXECUTE)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
      ${statichex_python_scripts}/postinst ${statichex_python_scripts}/prerm)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()
endif()

# Read by cpack when it runs: the package-time checks.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/statichexCPackOptions.cmake)
# The .deb promises statichex(1): cpack refuses to build it without the page.
if(TARGET statichex_cli AND NOT WIN32)
  set(CPACK_STATICHEX_MAN_PAGE "${STATICHEX_MAN_PAGE_GZ}")
  set(CPACK_STATICHEX_WANTS_MAN_PAGE ON)
endif()

include(CPack)
