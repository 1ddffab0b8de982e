# SPDX-License-Identifier: MIT
# statichex_auto_option(NAME DOC DEFAULT): a boolean cache option whose
# default depends on what is installed (GoogleTest, python3-dev, ...). The
# default is computed again at every configure for as long as the user has
# not chosen a value, so that a build directory configured before a package
# was installed picks it up when it is configured again, instead of keeping
# the first answer as if it were the user's. A value given with the first
# configure, or later one that differs from the last computed default
# (-DNAME=..., the cache editor), is the user's and is kept from then on;
# repeating the computed value changes nothing, so it goes on following.
function(statichex_auto_option name doc default)
  if(default)
    set(default ON)
  else()
    set(default OFF)
  endif()
  statichex_auto_option_pending(${name} pending)
  if(pending)
    set(${name} ${default} CACHE BOOL "${doc}" FORCE)
    set(_STATICHEX_${name}_COMPUTED ${default} CACHE INTERNAL "")
  else()
    unset(_STATICHEX_${name}_COMPUTED CACHE)
  endif()
endfunction()

# statichex_auto_option_pending(NAME VAR): VAR is TRUE when NAME has not
# been chosen by the user, so that its default has to be computed (and is
# worth the time of the find_package calls that compute it).
function(statichex_auto_option_pending name var)
  set(pending FALSE)
  if(NOT DEFINED CACHE{${name}})
    set(pending TRUE)
  elseif(DEFINED CACHE{_STATICHEX_${name}_COMPUTED})
    if($CACHE{${name}})
      set(current ON)
    else()
      set(current OFF)
    endif()
    if(current STREQUAL "$CACHE{_STATICHEX_${name}_COMPUTED}")
      set(pending TRUE)
    endif()
  endif()
  set(${var} ${pending} PARENT_SCOPE)
endfunction()
