# SPDX-License-Identifier: MIT
# Fails when a test run has written Python byte code into the source tree:
# every test that runs Python has PYTHONPYCACHEPREFIX pointing into its build
# tree (statichex_python_cache_in_build), so a .pyc below the sources newer
# than STAMP, which the run's first test wrote, comes from a test without it.
# Build trees inside the sources (build/, holding that prefix) and .git are
# not searched. Usage: cmake -DSOURCE_DIR=... -DSTAMP=... -P this file
if(NOT EXISTS "${STAMP}")
  message(FATAL_ERROR "no ${STAMP}: the fixture's first test did not run")
endif()
file(GLOB children LIST_DIRECTORIES true "${SOURCE_DIR}/*")
set(found)
foreach(child IN LISTS children)
  get_filename_component(name "${child}" NAME)
  if(NOT IS_DIRECTORY "${child}" OR name STREQUAL ".git" OR name MATCHES "^build"
     OR EXISTS "${child}/CMakeCache.txt")
    continue()
  endif()
  file(GLOB_RECURSE byte_code "${child}/*.pyc")
  foreach(file IN LISTS byte_code)
    if("${file}" IS_NEWER_THAN "${STAMP}")
      list(APPEND found "${file}")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " shown)
  message(FATAL_ERROR "Python byte code written into the sources by this test run "
                      "(a test without statichex_python_cache_in_build()):\n  ${shown}")
endif()
