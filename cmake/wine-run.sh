#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program under Wine for CTest (the cross builds'
# CMAKE_CROSSCOMPILING_EMULATOR). Usage: wine-run.sh wine64|wine32 PREFIX [PROGRAM [ARG...]]
# Without a program it only makes sure that the prefix exists.
#
# The prefix belongs to one build directory. It is created on first use, under
# a lock so that parallel tests do not race to create it, as a 64-bit prefix
# that also runs 32-bit programs; this needs wine32:i386 installed before the
# prefix is made (a prefix made by a 64-bit-only Wine later fails to start
# 32-bit programs with status c0000135).
set -euo pipefail

loader=$1 prefix=$2
shift 2

case "$loader" in
  wine64) candidates=(/usr/lib/wine/wine64 wine64) ;;
  wine32) candidates=(/usr/lib/wine/wine wine) ;;
  *) echo "wine-run.sh: unknown loader '$loader'" >&2; exit 2 ;;
esac
wine=
for candidate in "${candidates[@]}"; do
  if command -v "$candidate" >/dev/null; then wine=$candidate; break; fi
done
[[ -n "$wine" ]] || { echo "wine-run.sh: no $loader found (scripts/deps.sh windows)" >&2; exit 2; }

export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# Wine maps Windows' UTF-16 file names to Unix ones through the locale's
# character set: under the C locale of a bare system or container (no LANG),
# which is ASCII, a name outside ASCII cannot be created ("File not found").
# C.UTF-8 ships with every Debian system (libc-bin); a UTF-8 locale of the
# caller's own is kept.
if [[ $(locale charmap 2>/dev/null) != UTF-8 ]]; then
  export LC_ALL=C.UTF-8
fi
# No Mono or Gecko download prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

if [[ ! -f "$prefix/system.reg" ]]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [[ ! -f "$prefix/system.reg" ]]; then
      "$wine" wineboot --init >/dev/null 2>&1
      wineserver -w
    fi
  ) 9>"$prefix.lock"
fi

[[ $# -eq 0 ]] && exit 0
exec "$wine" "$@"
