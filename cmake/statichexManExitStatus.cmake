# SPDX-License-Identifier: MIT
# Script mode: cmake -DTABLE=docs/tool.md -DINCLUDE=statichex.h2m
#   -DOUTPUT=statichex-man.h2m -P statichexManExitStatus.cmake
#
# Writes help2man's include file: INCLUDE's sections, with an EXIT STATUS
# section made from the table under "## Exit statuses" in TABLE, so that the
# manual page and the documentation say the same thing from one table. Each
# row "| N | meaning |" becomes a tagged paragraph; `code` in a meaning turns
# bold, and the characters that groff reads as requests or escapes are
# escaped. Every status the tool returns must have its row.

cmake_minimum_required(VERSION 3.25)

foreach(var TABLE INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "statichexManExitStatus: -D${var}=... is required")
  endif()
endforeach()

file(STRINGS "${TABLE}" lines ENCODING UTF-8)
set(in_section FALSE)
set(section "[EXIT STATUS]\n")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    if(line STREQUAL "## Exit statuses")
      set(in_section TRUE)
    else()
      set(in_section FALSE)
    endif()
  elseif(in_section AND line MATCHES "^\\| ([0-9]+) \\| (.+) \\|$")
    set(status "${CMAKE_MATCH_1}")
    set(text "${CMAKE_MATCH_2}")
    # Backslashes first, so that the escapes added below stay escapes.
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" text "${text}")
    string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" text "${text}")
    if(text MATCHES "`")
      message(FATAL_ERROR "${TABLE}: exit status ${status}: an unpaired ` in its meaning")
    endif()
    # A line of the page that begins with . or ' would be a request.
    string(REGEX REPLACE "^([.'])" "\\\\&\\1" text "${text}")
    string(APPEND section ".TP\n.B ${status}\n${text}\n")
    list(APPEND found "${status}")
  endif()
endforeach()

foreach(status 0 1 2 3 130)
  if(NOT status IN_LIST found)
    message(FATAL_ERROR "${TABLE}: the table under '## Exit statuses' has no row for ${status}")
  endif()
endforeach()

file(READ "${INCLUDE}" sections)
if(sections MATCHES "\\[EXIT STATUS\\]")
  message(FATAL_ERROR "${INCLUDE}: EXIT STATUS comes from ${TABLE}, not from here")
endif()
file(WRITE "${OUTPUT}.tmp" "${section}\n${sections}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
