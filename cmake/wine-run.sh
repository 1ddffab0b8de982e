#!/usr/bin/env bash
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
