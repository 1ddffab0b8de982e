#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks a statichex.dll with MinGW's binutils:
#  - its format is that of the objdump's architecture (pei-x86-64 for
#    x86_64-w64-mingw32-objdump, pei-i386 for i686-w64-mingw32-objdump) and
#    its export directory names it statichex.dll;
#  - the export table holds exactly one name, GenStaticHexStr, undecorated
#    (no leading underscore, no @N of a stdcall name);
#  - the import table names system DLLs only: no MinGW runtime DLL such as
#    libgcc_s_*.dll, libstdc++-6.dll or libwinpthread-1.dll;
#  - given the import library too, it links GenStaticHexStr as the cdecl
#    symbol (_GenStaticHexStr on x86), not as a stdcall _GenStaticHexStr@8.
# Usage: check_dll_tables.sh OBJDUMP statichex.dll [libstatichex.dll.a]
set -euo pipefail
objdump=$1 dll=$2 implib=${3:-}

status=0
fail() { echo "$*"; status=1; }

case "$(basename "$objdump")" in
  x86_64-*) format=pei-x86-64 symbol=GenStaticHexStr ;;
  i686-*)   format=pei-i386 symbol=_GenStaticHexStr ;;
  *)        format= symbol= ;;
esac
if [[ -n "$format" ]] && ! "$objdump" -f "$dll" | grep -q "file format $format\$"; then
  fail "not a $format DLL: $("$objdump" -f "$dll" | grep 'file format')"
fi

tables=$("$objdump" -p "$dll")
grep -qE '^Name[[:space:]]+[0-9a-f]+ statichex\.dll$' <<<"$tables" ||
  fail "the export directory does not name the DLL statichex.dll"

# Lines of the export name table look like "\t[   0] GenStaticHexStr".
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" |
          sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
[[ "$exports" == "GenStaticHexStr" ]] ||
  fail "exported names are not exactly GenStaticHexStr: $(head -n 5 <<<"$exports" | tr '\n' ' ')"

imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$tables" | tr -d '\r')
[[ -n "$imports" ]] || fail "no import table found"
# System DLLs that a MinGW-built DLL may import; everything else is refused.
allowed='^(kernel32|msvcrt|ucrtbase|advapi32|bcrypt|ntdll|user32|api-ms-win-crt-[a-z0-9-]+)\.dll$'
while read -r name; do
  [[ -z "$name" ]] && continue
  grep -qiE "$allowed" <<<"$name" || fail "imports a DLL that is not a system DLL: $name"
done <<<"$imports"

if [[ -n "$implib" && -n "$symbol" ]]; then
  nm=${objdump%objdump}nm
  linked=$("$nm" "$implib" | awk '$2 == "T" { print $3 }')
  [[ "$linked" == "$symbol" ]] ||
    fail "the import library links $(tr '\n' ' ' <<<"$linked")instead of $symbol"
fi

echo "exports: $(head -n 5 <<<"$exports" | tr '\n' ' ')"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
