# SPDX-License-Identifier: MIT
# The packages' copyright file in Debian's machine-readable form (DEP-5),
# made from LICENSE at configure time, so that the licence's text exists
# once: STATICHEX_COPYRIGHT_FILE, for the .deb of the library and the tool
# and the one of the Python module.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE statichex_license_lines)
set(statichex_holder "")
set(statichex_license_body "")
set(statichex_in_body OFF)
foreach(line IN LISTS statichex_license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(statichex_holder "${CMAKE_MATCH_1}")
    set(statichex_in_body ON)
  elseif(statichex_in_body)
    # DEP-5: the text indented by one blank, an empty line written " .".
    if(line STREQUAL "")
      string(APPEND statichex_license_body " .\n")
    else()
      string(APPEND statichex_license_body " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" statichex_license_body "${statichex_license_body}")
set(STATICHEX_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/copyright)
file(WRITE ${STATICHEX_COPYRIGHT_FILE}
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: statichex

Files: *
Copyright: ${statichex_holder}
License: MIT

License: MIT
${statichex_license_body}")
