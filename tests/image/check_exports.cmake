# SPDX-License-Identifier: MIT
# cmake -DNM=<nm> -DLIBRARY=<shared library> -P check_exports.cmake
# Fails unless GenStaticHexStr is the library's only defined dynamic symbol
# (version-node entries of the linker aside).
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ ]+)$")
    set(name "${CMAKE_MATCH_1}")
    if(NOT line MATCHES " A ")
      list(APPEND found "${name}")
    endif()
  endif()
endforeach()
if(NOT found STREQUAL "GenStaticHexStr")
  message(FATAL_ERROR "exported symbols: '${found}', expected only GenStaticHexStr")
endif()
message(STATUS "exports: ${found}")
