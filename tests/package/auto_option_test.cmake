# SPDX-License-Identifier: MIT
# statichex_auto_option over a sequence of configures of one build
# directory, as a user makes them: the default follows what is installed
# until the user sets the option, and the user's value is kept from then on.
#   cmake -DSTATICHEX_SOURCE_DIR=<sources> -DWORK=<scratch dir> -P auto_option_test.cmake
file(REMOVE_RECURSE ${WORK})
set(failures 0)
# Each step: the arguments of one configure (comma-separated) | the OPT it must leave | pending (computed) or not
set(steps
  "-DAVAILABLE=OFF|OFF|TRUE"           # first configure, the package missing
  "-DAVAILABLE=ON|ON|TRUE"             # installed since: the default follows
  "-DAVAILABLE=OFF|OFF|TRUE"           # and follows back
  "-DAVAILABLE=ON|ON|TRUE"
  "-DAVAILABLE=ON,-DOPT=OFF|OFF|FALSE" # the user says no
  "-DAVAILABLE=ON|OFF|FALSE"           # and it stays no
  "-DAVAILABLE=OFF,-DOPT=ON|ON|FALSE"  # the user asks for it; kept even when missing
  "-DAVAILABLE=OFF|ON|FALSE"
  "FRESH"                              # a new build directory:
  "-DAVAILABLE=ON,-DOPT=OFF|OFF|FALSE" # the first configure's value is the user's
  "-DAVAILABLE=ON|OFF|FALSE")
foreach(step IN LISTS steps)
  if(step STREQUAL "FRESH")
    file(REMOVE_RECURSE ${WORK})
    continue()
  endif()
  string(REPLACE "|" ";" fields "${step}")
  list(GET fields 0 arguments)
  list(GET fields 1 want)
  list(GET fields 2 want_pending)
  string(REPLACE "," ";" arguments "${arguments}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${STATICHEX_SOURCE_DIR}/tests/package/auto_option -B ${WORK}
            -DSTATICHEX_SOURCE_DIR=${STATICHEX_SOURCE_DIR} ${arguments}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "OPT=${want} pending=${want_pending}")
    message(SEND_ERROR "after '${arguments}': wanted OPT=${want} pending=${want_pending}; "
      "exit ${rc}, output:\n${out}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} step(s) failed")
endif()
