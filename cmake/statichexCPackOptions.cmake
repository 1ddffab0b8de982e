# SPDX-License-Identifier: MIT
# Checks that cpack makes when it builds a package, not when the project is
# configured: CPACK_GENERATOR is the generator of this cpack run.
if(CPACK_GENERATOR STREQUAL "DEB")
  # statichex(1) comes from help2man at build time; a .deb without it would
  # lack the manual page that it promises.
  if(CPACK_STATICHEX_WANTS_MAN_PAGE AND NOT CPACK_STATICHEX_MAN_PAGE)
    message(FATAL_ERROR "statichex(1) was not built, so the .deb would lack its manual page: "
      "install help2man (apt-get install help2man), configure the build again and rebuild")
  endif()
  # A .deb's Depends come from its binaries (dpkg-shlibdeps, which CPack
  # runs on the files that `file` calls ELF). Without either tool CPack
  # would stop in its own words or write Depends without libmd0 and the
  # module's runtimes, a package that installs and then fails to run: name
  # the packages instead, before anything is built.
  set(statichex_deb_missing "")
  find_program(STATICHEX_FILE_UTILITY file)
  if(NOT STATICHEX_FILE_UTILITY)
    list(APPEND statichex_deb_missing "the file utility (package file)")
  endif()
  find_program(STATICHEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT STATICHEX_DPKG_SHLIBDEPS)
    list(APPEND statichex_deb_missing "dpkg-shlibdeps (package dpkg-dev)")
  endif()
  if(statichex_deb_missing)
    list(JOIN statichex_deb_missing " and " statichex_deb_missing)
    message(FATAL_ERROR "a .deb needs ${statichex_deb_missing} to state its Depends: "
      "install them (scripts/deps.sh package, as root, or apt-get install file dpkg-dev) "
      "and run cpack again")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
