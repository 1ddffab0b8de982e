#!/usr/bin/env bash
# Checks the PE tables of a statichex.dll with MinGW's objdump:
#  - the export table holds exactly one name, GenStaticHexStr, undecorated
#    (no leading underscore, no @N of a stdcall name);
#  - the import table names system DLLs only: no MinGW runtime DLL such as
#    libgcc_s_*.dll, libstdc++-6.dll or libwinpthread-1.dll.
# Usage: check_dll_tables.sh OBJDUMP statichex.dll
set -euo pipefail
objdump=$1 dll=$2

tables=$("$objdump" -p "$dll")
status=0

# Lines of the export name table look like "\t[   0] GenStaticHexStr".
exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$tables" |
          sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
if [[ "$exports" != "GenStaticHexStr" ]]; then
  echo "exported names are not exactly GenStaticHexStr:"
  echo "${exports:-(none)}"
  status=1
fi

imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$tables" | tr -d '\r')
if [[ -z "$imports" ]]; then
  echo "no import table found"
  status=1
fi
# System DLLs that a MinGW-built DLL may import; everything else is refused.
allowed='^(kernel32|msvcrt|ucrtbase|advapi32|bcrypt|ntdll|user32|api-ms-win-crt-[a-z0-9-]+)\.dll$'
while read -r name; do
  [[ -z "$name" ]] && continue
  if ! grep -qiE "$allowed" <<<"$name"; then
    echo "imports a DLL that is not a system DLL: $name"
    status=1
  fi
done <<<"$imports"

echo "exports: $(head -n 5 <<<"$exports" | tr '\n' ' ')"
echo "imports: $(tr '\n' ' ' <<<"$imports")"
exit $status
