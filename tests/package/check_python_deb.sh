#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the package python3-statichex as a Debian user receives it:
#
#     check_python_deb.sh PYTHON_DEB WORK_DIR
#
# its control fields (the python3 its ABI needs, section python), its files
# (the package directory in /usr/lib/python3/dist-packages, where Debian's
# python3 looks, and the copyright; nothing else), a module without a run
# path that needs no libstatichex, and the module, unpacked alone, imported
# by a fresh /usr/bin/python3 and making an image that the library's
# oracle-free checks accept.
set -euo pipefail
deb=$1
work=$2
fail() { echo "check_python_deb.sh: $*" >&2; exit 1; }

arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "python3-statichex_0.1.0-1_$arch.deb" ]] || fail "package file name $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == python3-statichex && $(field Section) == python ]] || fail "control: $(dpkg-deb -f "$deb")"
minor=$(/usr/bin/python3 -c 'import sys; print(sys.version_info[1])')
depends=$(field Depends)
for dep in "python3 (>= 3.$minor)" "python3 (<< 3.$((minor + 1)))" libc6 libstdc++6; do
  grep -qF "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
! grep -q 'statichex' <<<"$depends" || fail "Depends names statichex, whose code the module holds: $depends"

rm -rf "$work"
dpkg -x "$deb" "$work"
site=usr/lib/python3/dist-packages
extension=$(cd "$work" && echo "$site"/statichex/_statichex.cpython-3"$minor"-*.so)
expected=("$site/statichex/__init__.py" "$site/statichex/py.typed" "$extension"
          usr/share/doc/python3-statichex/copyright)
found=$(cd "$work" && find . ! -type d | sed 's|^\./||' | sort)
[[ $found == $(printf '%s\n' "${expected[@]}" | sort) ]] || fail "files: $found"
! objdump -p "$work/$extension" | grep -qE '^ *(RPATH|RUNPATH) ' || fail "the module keeps a run path"
! objdump -p "$work/$extension" | grep -q 'NEEDED.*libstatichex' || fail "the module needs libstatichex"
[[ $(nm -D --defined-only "$work/$extension" | awk '{print $3}') == PyInit__statichex ]] ||
  fail "the module exports more than PyInit__statichex"

(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$work/$site" /usr/bin/python3 -s -c \
  "import statichex; print(statichex.make_image(0x30000, '123-45-678', '7QXV').hex, end='')") \
  >"$work/image.hex" || fail "the packaged module does not import or make an image"
printf 'GenStaticHexStr: %d\n' "$(stat -c %s "$work/image.hex")" >"$work/image.log"
python3 "$(dirname "$0")/check_image.py" "$work/image.hex" "$work/image.log" 1156 >/dev/null ||
  fail "the packaged module's image does not check"
echo "$(basename "$deb"): checked"
