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
  # Versioned Depends from the binaries themselves, where dpkg-shlibdeps is
  # there to compute them.
  find_program(STATICHEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(STATICHEX_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    message(WARNING "dpkg-shlibdeps not found (package dpkg-dev): the .deb "
      "states Depends: libc6, libstdc++6, libgcc-s1 without versions")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
  endif()
endif()
