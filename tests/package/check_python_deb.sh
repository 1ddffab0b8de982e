#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the package python3-statichex as a Debian user receives it:
#
#     check_python_deb.sh PYTHON_DEB WORK_DIR
#
# its control fields (the python3 its ABI needs, section python), its files
# (the package directory and its dist-info in /usr/lib/python3/dist-packages,
# where Debian's python3 looks, and the copyright, the MIT licence; nothing
# else), its maintainer scripts (byte code compiled on install, removed
# before removal), a module without a run path that needs no libstatichex,
# and the module, unpacked alone, imported by a fresh /usr/bin/python3 and
# making an image that the library's oracle-free checks accept, with
# importlib.metadata knowing it. As root, and where no python3-statichex is
# installed, the package is also installed and purged: byte code after the
# install, pip show finding it, nothing left after the purge.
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
dist=$site/statichex-0.1.0.dist-info
expected=("$site/statichex/__init__.py" "$site/statichex/py.typed" "$site/statichex/_statichex.pyi"
          "$extension" "$dist/METADATA" "$dist/LICENSE" "$dist/INSTALLER" "$dist/top_level.txt"
          usr/share/doc/python3-statichex/copyright)
found=$(cd "$work" && find . ! -type d | sed 's|^\./||' | sort)
[[ $found == $(printf '%s\n' "${expected[@]}" | sort) ]] || fail "files: $found"
grep -q "^License: MIT$" "$work/$dist/METADATA" || fail "METADATA: $(cat "$work/$dist/METADATA")"
grep -q "^ Permission is hereby granted" "$work/usr/share/doc/python3-statichex/copyright" || # DEP-5: the text indented
  fail "the copyright file does not hold the MIT licence"
dpkg-deb -e "$deb" "$work/control"
grep -q "py3compile -p python3-statichex" "$work/control/postinst" || fail "postinst does not byte-compile"
grep -q "py3clean -p python3-statichex" "$work/control/prerm" || fail "prerm does not clean the byte code"
! objdump -p "$work/$extension" | grep -qE '^ *(RPATH|RUNPATH) ' || fail "the module keeps a run path"
! objdump -p "$work/$extension" | grep -q 'NEEDED.*libstatichex' || fail "the module needs libstatichex"
[[ $(nm -D --defined-only "$work/$extension" | awk '{print $3}') == PyInit__statichex ]] ||
  fail "the module exports more than PyInit__statichex"

(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$work/$site" /usr/bin/python3 -s -c \
  "import statichex, importlib.metadata as m; assert m.version('statichex') == '0.1.0'
print(statichex.make_image(0x30000, '314-15-926', '7QXV').hex, end='')") \
  >"$work/image.hex" || fail "the packaged module does not import or make an image"
printf 'GenStaticHexStr: %d\n' "$(stat -c %s "$work/image.hex")" >"$work/image.log"
python3 "$(dirname "$0")/check_image.py" "$work/image.hex" "$work/image.log" 1156 >/dev/null ||
  fail "the packaged module's image does not check"
# Installed and purged, where that touches nothing of the machine's own.
if [[ $(id -u) -eq 0 ]] && ! dpkg-query -W python3-statichex >/dev/null 2>&1; then
  lock=(-o DPkg::Lock::Timeout=300)
  apt-get install -qq -y "${lock[@]}" "$(realpath "$deb")" >"$work/install.log" 2>&1 ||
    fail "apt-get install: $(cat "$work/install.log")"
  installed=/$site/statichex
  caches=$(find "$installed" -name '*.pyc' | wc -l)
  shown=$(cd / && /usr/bin/python3 -m pip show statichex 2>/dev/null | sed -n 's/^Version: //p' || true)
  apt-get purge -qq -y "${lock[@]}" python3-statichex >"$work/purge.log" 2>&1 ||
    fail "apt-get purge: $(cat "$work/purge.log")"
  [[ $caches -ge 1 ]] || fail "no byte code after the install"
  [[ $shown == 0.1.0 ]] || fail "pip show does not find the installed module"
  [[ ! -e $installed && ! -e /$dist ]] || fail "the purge left $(find "$installed" "/$dist" 2>/dev/null)"
fi
echo "$(basename "$deb"): checked"
