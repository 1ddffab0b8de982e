#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks statichex.exe with MinGW's binutils: its format is that of the
# objdump's architecture, and it imports system DLLs and statichex.dll (which
# ships beside it) only: no MinGW runtime DLL such as libgcc_s_*.dll,
# libstdc++-6.dll or libwinpthread-1.dll, so that the zip's two files run on
# a bare Windows.
# Usage: check_exe_imports.sh OBJDUMP statichex.exe
set -euo pipefail
objdump=$1 exe=$2

status=0
fail() { echo "$*"; status=1; }

case "$(basename "$objdump")" in
  x86_64-*) format=pei-x86-64 ;;
  i686-*)   format=pei-i386 ;;
  *)        format= ;;
esac
if [[ -n "$format" ]] && ! "$objdump" -f "$exe" | grep -q "file format $format\$"; then
  fail "not a $format program: $("$objdump" -f "$exe" | grep 'file format')"
fi

imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr -d '\r')
[[ -n "$imports" ]] || fail "no import table found"
grep -qix 'statichex.dll' <<<"$imports" || fail "does not import statichex.dll"
# The C runtime, the kernel, CNG's SHA-256, DACLs and the wide command line.
allowed='^(kernel32|msvcrt|ucrtbase|advapi32|bcrypt|shell32|ntdll|api-ms-win-crt-[a-z0-9-]+|statichex)\.dll$'
while read -r name; do
  [[ -z "$name" ]] && continue
  grep -qiE "$allowed" <<<"$name" || fail "imports a DLL that is neither a system DLL nor statichex.dll: $name"
done <<<"$imports"

echo "imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
