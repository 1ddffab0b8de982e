# SPDX-License-Identifier: MIT
# The package-time checks of statichexCPackOptions.cmake, run the way cpack
# runs them, with a PATH that holds only the stand-ins each case names: a
# .deb is refused, naming the missing packages, unless both the file utility
# and dpkg-shlibdeps are there; a zip needs neither.
#   cmake -DOPTIONS=<statichexCPackOptions.cmake> -DWORK=<scratch dir> -P cpack_options_test.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/file-only ${WORK}/shlibdeps-only ${WORK}/both ${WORK}/none)
foreach(tool_dir file:file-only file:both dpkg-shlibdeps:shlibdeps-only dpkg-shlibdeps:both)
  string(REPLACE ":" ";" tool_dir ${tool_dir})
  list(GET tool_dir 0 tool)
  list(GET tool_dir 1 dir)
  file(WRITE ${WORK}/${dir}/${tool} "#!/bin/sh\nexit 0\n")
  file(CHMOD ${WORK}/${dir}/${tool} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()
file(WRITE ${WORK}/run.cmake
  "include(\"${OPTIONS}\")\nmessage(\"shlibdeps=\${CPACK_DEBIAN_PACKAGE_SHLIBDEPS}\")\n")

set(failures 0)
# generator | PATH | expected exit (0 or 1) | text the output must hold | text it must not hold
set(cases
  "DEB|none|1|package file) and dpkg-shlibdeps (package dpkg-dev)|shlibdeps=ON"
  "DEB|file-only|1|dpkg-shlibdeps (package dpkg-dev)|package file)"
  "DEB|shlibdeps-only|1|the file utility (package file)|package dpkg-dev"
  "DEB|both|0|shlibdeps=ON|CMake Error"
  "ZIP|none|0|shlibdeps=|CMake Error")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 generator)
  list(GET fields 1 dir)
  list(GET fields 2 want_failure)
  list(GET fields 3 want_text)
  list(GET fields 4 unwanted_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PATH=${WORK}/${dir}
            ${CMAKE_COMMAND} -DCPACK_GENERATOR=${generator} -P ${WORK}/run.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(failed 0)
  else()
    set(failed 1)
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${out}")
  string(FIND "${flat}" "${want_text}" at)
  string(FIND "${flat}" "${unwanted_text}" unwanted_at)
  if(NOT failed EQUAL want_failure OR at EQUAL -1 OR NOT unwanted_at EQUAL -1)
    message(SEND_ERROR "${generator} with PATH=${dir}: exit ${rc}, wanted "
      "${want_failure} (0 ok, 1 refused) with '${want_text}' and without "
      "'${unwanted_text}'; output:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
