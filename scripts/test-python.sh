#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python module statichex, as a Python user receives it:
#  - built for Debian's python3 (/usr/bin/python3: what a fresh machine and
#    the .deb have, whatever python3 comes first on PATH), and its pytest
#    suite run against the build tree; the README's factory script
#    (examples/factory_run.py, shown there verbatim) run on a small CSV;
#  - installed into a temporary prefix, then imported by a fresh interpreter
#    whose path holds nothing of this tree or the build, only the prefix;
#  - built as a wheel from the source tree offline from a venv (pip wheel
#    --no-build-isolation with Debian's setuptools and wheel, seen through
#    --system-site-packages, as docs/python.md says), its metadata and its
#    stripped extension checked, installed into an empty directory, and
#    imported from there likewise; setup.py sdist refuses.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh core python
jobs=${JOBS:-$(nproc)}
python=/usr/bin/python3
work=$(mktemp -d)
# Byte code in the build tree, so that the sources stay as they were.
export PYTHONPYCACHEPREFIX=$root/build/python/pycache
trap 'rm -rf "$work"' EXIT

fail() { echo "test-python.sh: $*" >&2; exit 1; }

# fresh_import SITE: the Done-when line of a user, run from / by a python3
# with an empty environment and SITE alone on its path, and the module must
# come from SITE.
fresh_import() {
  local site=$1 out
  out=$(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$site" "$python" -s -c \
    "import statichex; print(statichex.__file__); print(statichex.make_image(0x30000, '314-15-926', '7QXV').hex)") ||
    fail "import from $site failed"
  [[ $(head -1 <<<"$out") == "$site/statichex/__init__.py" ]] || fail "statichex imported from $(head -1 <<<"$out"), not $site"
  [[ $(sed -n 2p <<<"$out") == ":020000040003F7" && $(tail -1 <<<"$out") == ":00000001FF" ]] ||
    fail "no image from the module in $site"
  [[ $(wc -l <<<"$out") -eq 29 ]] || fail "the image from $site has $(($(wc -l <<<"$out") - 1)) records, not 28"
}

# PYTHON_BUILD names a build tree that has the module for $python and has
# run its pytest suite as the CTest python_module (scripts/test.sh hands over
# the normal build); without it the phase builds the module and runs pytest.
build=${PYTHON_BUILD:-build/python}
if [[ -n ${PYTHON_BUILD:-} ]]; then
  echo "--- the module of $build (its pytest ran there as the CTest python_module)"
  grep -qx "_Python3_EXECUTABLE:INTERNAL=$python" "$build/CMakeCache.txt" ||
    fail "$build has no module for $python"
  cmake --build "$build" -j "$jobs" --target statichex_python
else
  echo "--- build and pytest"
  cmake -S . -B "$build" -G Ninja -DSTATICHEX_WERROR=ON -DSTATICHEX_TESTS=OFF -DSTATICHEX_PYTHON=ON \
    -DPython3_EXECUTABLE="$python" -DCMAKE_INSTALL_PREFIX=/usr/local >/dev/null
  cmake --build "$build" -j "$jobs"
  PYTHONPATH=$root/$build/python STATICHEX_TOOL=$root/$build/tools/statichex \
    "$python" -m pytest -q -p no:cacheprovider python/tests
fi

echo "--- the documented factory script, as examples/factory_run.py"
# The README or docs/python.md shows the script verbatim (indented four blanks).
"$python" - <<'PY' || fail "neither README.md nor docs/python.md shows examples/factory_run.py as it stands"
import sys
script = open("examples/factory_run.py").read().split('"""', 2)[2].strip("\n")
shown = "\n".join("    " + l if l else l for l in script.split("\n"))
sys.exit(0 if any(shown in open(doc).read() for doc in ("README.md", "docs/python.md")) else 1)
PY
printf 'name,base,setup_id,setup_code\nkitchen,00030000,7QXV,\nhall,00001000,7QXW,314-15-926\n' >"$work/devices.csv"
(cd "$work" && PYTHONPATH=$root/$build/python "$python" "$root/examples/factory_run.py" devices.csv images) \
  >"$work/factory.log" || fail "factory_run.py: $(cat "$work/factory.log")"
grep -q "2 images checked.*0 problems.*; every label pairs with its image" "$work/factory.log" ||
  fail "factory_run.py: $(cat "$work/factory.log")"

echo "--- installed into a prefix, imported by a fresh interpreter"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
site=$(cd "$work/prefix" && echo lib/python3.*/dist-packages)
[[ -f "$work/prefix/$site/statichex/__init__.py" ]] || fail "no statichex/ in $work/prefix/lib/python3.*/dist-packages"
fresh_import "$work/prefix/$site"
[[ $(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$work/prefix/$site" "$python" -s -c \
  'import importlib.metadata as m; print(m.version("statichex"))') == 0.1.0 ]] ||
  fail "importlib.metadata does not know the installed module"

echo "--- wheel, built offline from the source tree, from a venv"
"$python" -m venv --without-pip --system-site-packages "$work/venv"
JOBS=$jobs "$work/venv/bin/python" -m pip wheel -q --no-build-isolation --no-deps --no-index -w "$work/wheel" ./python
wheels=("$work"/wheel/statichex-*.whl)
[[ ${#wheels[@]} -eq 1 && -f ${wheels[0]} ]] || fail "expected one wheel, found: ${wheels[*]}"
"$python" - "${wheels[0]}" <<'PY' || fail "the wheel's metadata or extension"
import email, sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
names = wheel.namelist()
meta = email.message_from_bytes(wheel.read("statichex-0.1.0.dist-info/METADATA"))
assert meta["License"] == "MIT" and meta["Author"] == "The statichex developers", meta
assert "License :: OSI Approved :: MIT License" in meta.get_all("Classifier"), meta
assert wheel.read("statichex-0.1.0.dist-info/LICENSE").startswith(b"MIT License")
assert "statichex/_statichex.pyi" in names and "statichex/py.typed" in names, names
PY
"$python" -m pip install -q --no-deps --no-index --target "$work/wheel-site" "${wheels[0]}" 2>/dev/null
extension=("$work"/wheel-site/statichex/_statichex*.so)
! readelf -S "${extension[0]}" | grep -qE '\.(symtab|debug_info)' || fail "the wheel's extension is not stripped"
fresh_import "$work/wheel-site"
[[ $(cd / && env -i PATH=/usr/bin:/bin PYTHONPATH="$work/wheel-site" "$python" -s -c \
  'import importlib.metadata as m; print(m.version("statichex"), m.metadata("statichex")["License"])') == "0.1.0 MIT" ]] ||
  fail "importlib.metadata does not know the wheel's module"
if (cd python && "$python" setup.py -q sdist -d "$work/sdist") >"$work/sdist.log" 2>&1; then
  fail "setup.py sdist made a source distribution that cannot build"
fi
grep -q "no source distribution" "$work/sdist.log" || fail "setup.py sdist: $(cat "$work/sdist.log")"

echo "python module: all checks passed"
