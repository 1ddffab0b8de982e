#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks statichex as integrators receive it:
#  - installs it into a temporary prefix, builds the C examples against the
#    installed package with find_package and with pkg-config, and runs them,
#    the run-time loading one, the Python ctypes one and the one of the
#    Python module (installed with the rest);
#  - builds the .deb with CPack, unpacks it with dpkg -x and checks its
#    control fields and contents, then builds an example against it; checks
#    python3-statichex beside it (tests/package/check_python_deb.sh);
#  - builds the Windows zip of each architecture with the MinGW-w64
#    toolchains, checks its contents, builds the C examples against the
#    unpacked zip and runs them in Wine, and runs the zip's statichex.exe
#    (beside its DLL, nothing else) in Wine.
# Every example must report the same image for the same three-line request,
# and images of the same length but with a fresh salt for a five-line one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

start=$SECONDS section_name= section_start=$SECONDS
section_end() {  # prints the time of the step that ran last
  [[ -z $section_name ]] || echo "--- $section_name: $((SECONDS - section_start)) s$1"
}
section() {  # section NAME: ends the step before and starts the next
  section_end ""
  section_name=$1 section_start=$SECONDS
  echo "--- $section_name"
}
finish() {
  local rc=$?
  section_end "$([[ $rc -eq 0 ]] || echo ", FAILED")"
  rm -rf "$work"
  echo "install and packages: $((SECONDS - start)) s$([[ $rc -eq 0 ]] || echo ", FAILED")"
}
work=$(mktemp -d)
trap finish EXIT

scripts/deps.sh test windows python
jobs=${JOBS:-$(nproc)}
# The project's version, as CMakeLists.txt's project() gives it.
version=$(sed -n 's/^project(statichex VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "test-package.sh: no version in CMakeLists.txt" >&2; exit 1; }

fail() { echo "test-package.sh: $*" >&2; exit 1; }

# run_example NAME COMMAND...: runs an example on the default three-line
# request, checks its output, and keeps it as $work/NAME.hex.
run_example() {
  local name=$1
  shift
  if ! "$@" >"$work/$name.hex" 2>"$work/$name.log"; then
    cat "$work/$name.log" >&2
    fail "$name failed"
  fi
  python3 tests/package/check_image.py "$work/$name.hex" "$work/$name.log" 56
  if [[ -f "$work/reference.hex" ]]; then
    cmp "$work/reference.hex" "$work/$name.hex" || fail "$name: another image than the first example"
  else
    cp "$work/$name.hex" "$work/reference.hex"
  fi
}

# run_five_line NAME COMMAND...: runs an example whose COMMAND ends in the
# five request fields below, checks its output, and that it has the length of
# the first such image but not its salt and verifier.
five_line=(00030000 12345678 7QXV 01234567-89AB-CDEF-0123-456789ABCDEF QUJD)
run_five_line() {
  local name=$1-five
  shift
  if ! "$@" >"$work/$name.hex" 2>"$work/$name.log"; then
    cat "$work/$name.log" >&2
    fail "$name failed"
  fi
  python3 tests/package/check_image.py "$work/$name.hex" "$work/$name.log"
  if [[ -f "$work/reference-five.hex" ]]; then
    [[ $(stat -c %s "$work/$name.hex") == $(stat -c %s "$work/reference-five.hex") ]] ||
      fail "$name: another length than the first five-line image"
    ! cmp -s "$work/reference-five.hex" "$work/$name.hex" || fail "$name: the same salt twice"
  else
    cp "$work/$name.hex" "$work/reference-five.hex"
  fi
}

# expect_files DIR PATH...: every PATH exists below DIR.
expect_files() {
  local dir=$1 path
  shift
  for path in "$@"; do
    [[ -e "$dir/$path" || -L "$dir/$path" ]] || fail "missing in $dir: $path"
  done
}

example_flags="-Wall -Wextra -Werror"

no_test_hooks() {  # no_test_hooks DIR: no shipped file under DIR holds a test hook's name
  local found
  found=$(grep -rlaF STATICHEX_TEST_ "$1" || true)
  [[ -z "$found" ]] || fail "a test hook ships in: $found"
}

section "a user's plain configure without GoogleTest: the tests are off, the library builds"
# A fresh configuration: a cached STATICHEX_TESTS is the user's choice, kept.
rm -rf build/pkg-nogtest
cmake -S . -B build/pkg-nogtest -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  >"$work/nogtest.log" 2>&1 || { cat "$work/nogtest.log" >&2; fail "configure without GoogleTest failed"; }
grep -q "The tests are off: GoogleTest" "$work/nogtest.log" || fail "no word that the tests are off"
grep -qx "STATICHEX_TESTS:BOOL=OFF" build/pkg-nogtest/CMakeCache.txt || fail "tests on without GoogleTest"
cmake --build build/pkg-nogtest -j "$jobs" --target statichex >/dev/null

section "build and install into a temporary prefix"
# Optimised with debug information, stripped when packaged: how Debian builds.
cmake -S . -B build/pkg -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DSTATICHEX_TESTS=OFF -DSTATICHEX_TOOLS=ON >/dev/null
cmake --build build/pkg -j "$jobs"
prefix=$work/prefix
cmake --install build/pkg --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' build/pkg/CMakeCache.txt)
installed=(
  "$libdir/libstatichex.so.$version" "$libdir/libstatichex.so.0" "$libdir/libstatichex.so"
  include/statichex.h include/statichex_layout.h "$libdir/pkgconfig/statichex.pc"
  "$libdir/cmake/statichex/statichex-config.cmake"
  "$libdir/cmake/statichex/statichex-config-version.cmake"
  "$libdir/cmake/statichex/statichex-targets.cmake"
  "$libdir/cmake/statichex/statichex-targets-relwithdebinfo.cmake"
  share/doc/statichex/copyright bin/statichex share/man/man1/statichex.1.gz
  share/doc/statichex/README.md)
# The reference the README links to, shipped beside it.
for doc in docs/*.md; do installed+=("share/doc/statichex/$doc"); done
expect_files "$prefix" "${installed[@]}"
[[ $(readlink "$prefix/$libdir/libstatichex.so.0") == libstatichex.so.$version ]] ||
  fail "libstatichex.so.0 does not point at libstatichex.so.$version"
soname=$(objdump -p "$prefix/$libdir/libstatichex.so.$version" | awk '$1 == "SONAME" {print $2}')
[[ $soname == libstatichex.so.0 ]] || fail "SONAME is '$soname'"
exports=$(nm -D --defined-only "$prefix/$libdir/libstatichex.so.0" | awk '{print $3}')
[[ $exports == GenStaticHexStr ]] || fail "exported symbols: $exports"
# The tool's and the module's hooks exist only in their test builds.
no_test_hooks "$prefix"

section "examples against the installed package: find_package"
rm -rf build/pkg-examples
cmake -S examples -B build/pkg-examples -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="$example_flags" >/dev/null
cmake --build build/pkg-examples
run_example cmake-gen_image build/pkg-examples/gen_image
run_example cmake-load_library build/pkg-examples/load_library "$prefix/$libdir/libstatichex.so.0"

section "examples against the installed package: pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --modversion statichex) == $version ]] || fail "pkg-config version"
# Installed elsewhere than /usr, the .pc names the directories of that
# install, in their plain form.
flags=$(pkg-config --cflags --libs statichex)
[[ $flags == "-I$prefix/include -L$prefix/$libdir -lstatichex"* ]] ||
  fail "pkg-config for a relocated install: $flags"
# shellcheck disable=SC2046,SC2086
cc $example_flags examples/gen_image.c $(pkg-config --cflags --libs statichex) \
  -Wl,-rpath,"$(pkg-config --variable=libdir statichex)" -o "$work/gen_image"
run_example pkgconfig-gen_image "$work/gen_image"
unset PKG_CONFIG_PATH

section "Python ctypes example"
run_example python-gen_image python3 examples/gen_image_ctypes.py --library "$prefix/$libdir/libstatichex.so.0" \
  00030000 12345678 7QXV
# Its default is the five-line example of statichex gen --example (1278 characters).
python3 examples/gen_image_ctypes.py --library "$prefix/$libdir/libstatichex.so.0" -o "$work/python-default.hex" \
  2>"$work/python-default.log" || fail "gen_image_ctypes.py on its default request"
python3 tests/package/check_image.py "$work/python-default.hex" "$work/python-default.log" 1278
[[ $(stat -c %a "$work/python-default.hex") == 600 ]] || fail "gen_image_ctypes.py -o: not owner-only"

section "Python module example, the module from the installed prefix"
module_path=$(echo "$prefix"/lib/python3/dist-packages)
PYTHONPATH=$module_path /usr/bin/python3 examples/gen_image.py -o "$work/module-default.hex" \
  2>"$work/module-default.log" || fail "gen_image.py on its default request"
python3 tests/package/check_image.py "$work/module-default.hex" "$work/module-default.log" 1278
[[ $(stat -c %a "$work/module-default.hex") == 600 ]] || fail "gen_image.py -o: not owner-only"

section "five-line request: instance UUID, payload, salt and verifier"
run_five_line cmake-gen_image build/pkg-examples/gen_image "${five_line[@]}"
run_five_line cmake-load_library build/pkg-examples/load_library "$prefix/$libdir/libstatichex.so.0" \
  "${five_line[@]}"
run_five_line python-gen_image python3 examples/gen_image_ctypes.py --library "$prefix/$libdir/libstatichex.so.0" \
  "${five_line[@]}"
run_five_line module-gen_image env PYTHONPATH="$module_path" /usr/bin/python3 examples/gen_image.py "${five_line[@]}"

section "refused request: result code and exit status"
if build/pkg-examples/gen_image 00030000 12345678 TOOLONG >/dev/null 2>"$work/refused.log"; then
  fail "gen_image succeeded on a setup ID of 7 characters"
fi
grep -qx 'GenStaticHexStr: -4' "$work/refused.log" || fail "refused request: $(cat "$work/refused.log")"

section "Debian package"
rm -rf build/pkg/packages
(cd build/pkg && cpack -G DEB -B "$root/build/pkg/packages" >/dev/null)
debs=(build/pkg/packages/statichex_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one statichex .deb, found: ${debs[*]}"
# Beside it, the Python module's package, which the build makes where
# python3's development files and pybind11 are there (deps group python).
tests/package/check_python_deb.sh build/pkg/packages/python3-statichex_*.deb "$work/python-deb"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "statichex_$version-1_$arch.deb" ]] || fail "package file name $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == statichex && $(field Version) == $version-1 && $(field Architecture) == "$arch" ]] ||
  fail "control fields: $(dpkg-deb -f "$deb")"
depends=$(field Depends)
depend_names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
for dep in libc6 libstdc++6; do
  grep -qxF "$dep" <<<"$depend_names" || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$work/control"
grep -qx "libstatichex 0 statichex (>= $version-1)" "$work/control/shlibs" ||
  fail "shlibs: $(cat "$work/control/shlibs")"
grep -q ldconfig "$work/control/postinst" || fail "postinst does not run ldconfig"
dpkg -x "$deb" "$work/deb"
no_test_hooks "$work/deb"
no_test_hooks "$work/python-deb"
packaged=("${installed[@]/#/usr/}")
expect_files "$work/deb" "${packaged[@]}"
# Nothing else: no build paths, no test programs, no static archives.
unexpected=$(cd "$work/deb" && find . ! -type d | sed 's|^\./||' | sort |
             grep -vxF -f <(printf '%s\n' "${packaged[@]}") || true)
[[ -z "$unexpected" ]] || fail "unexpected files in the .deb: $unexpected"
for binary in "usr/$libdir/libstatichex.so.$version" usr/bin/statichex; do
  ! objdump -p "$work/deb/$binary" | grep -qE '^ *(RPATH|RUNPATH) ' || fail "$binary keeps a run path"
done
# The licence in Debian's machine-readable copyright form, its text LICENSE's.
copyright=$work/deb/usr/share/doc/statichex/copyright
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
  grep -qx 'License: MIT' "$copyright" && grep -qF ' Permission is hereby granted, free of charge' "$copyright" ||
  fail "the copyright file is not DEP-5 with the MIT licence: $(head -n 8 "$copyright")"
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root: $owners"
# Its .pc names /usr, so pkg-config sees the system's directories and adds
# no -I or -L of its own.
flags=$(PKG_CONFIG_PATH=$work/deb/usr/$libdir/pkgconfig pkg-config --cflags --libs statichex)
[[ $(echo $flags) == -lstatichex ]] || fail "pkg-config for the .deb: $flags"
grep -qx 'prefix=/usr' "$work/deb/usr/$libdir/pkgconfig/statichex.pc" ||
  fail "the .deb's statichex.pc: $(head -n 1 "$work/deb/usr/$libdir/pkgconfig/statichex.pc")"

rm -rf build/pkg-deb-examples
cmake -S examples -B build/pkg-deb-examples -G Ninja -DCMAKE_PREFIX_PATH="$work/deb/usr" \
  -DCMAKE_C_FLAGS="$example_flags" >/dev/null
cmake --build build/pkg-deb-examples
run_example deb-gen_image build/pkg-deb-examples/gen_image
LD_LIBRARY_PATH=$work/deb/usr/$libdir "$work/deb/usr/bin/statichex" --help >/dev/null ||
  fail "the packaged tool does not run"
# statichex(1): the tool's version, and a section for every subcommand that
# its --help lists.
man_page=$(zcat "$work/deb/usr/share/man/man1/statichex.1.gz") || fail "statichex(1) is not gzip"
grep -q '^\.TH STATICHEX "1" .*"statichex 0\.1\.0"' <<<"$man_page" || fail "statichex(1): no version in .TH"
subcommands=$(LD_LIBRARY_PATH=$work/deb/usr/$libdir "$work/deb/usr/bin/statichex" --help |
              awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1 }')
[[ $(wc -w <<<"$subcommands") -ge 5 ]] || fail "statichex --help lists the subcommands: $subcommands"
for sub in $subcommands; do
  grep -qF ".SS \"statichex $sub:\"" <<<"$man_page" || fail "statichex(1) has no section for $sub"
done

section "Debian package without help2man: refused"
# A build that could not make statichex(1) must not give a .deb without it.
rm -rf build/pkg-noman
cmake -S . -B build/pkg-noman -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_TESTS=OFF \
  -DSTATICHEX_HELP2MAN= >/dev/null
if (cd build/pkg-noman && cpack -G DEB -B "$work/noman" >"$work/noman.log" 2>&1); then
  fail "cpack made a .deb without statichex(1)"
fi
grep -q 'install help2man' "$work/noman.log" || fail "cpack without help2man: $(cat "$work/noman.log")"
[[ -z $(find "$work/noman" -name '*.deb' 2>/dev/null) ]] || fail "a .deb without statichex(1) was left"


# check_windows_zips: the zip of each architecture from the MinGW-w64 cross
# builds, the C examples built against it and run in Wine, and the zip's
# statichex.exe run in Wine. PACKAGE_WINDOWS_BUILDS=build/ takes the
# Windows phase's builds build/win64 and build/win32 (scripts/test.sh hands
# them over: the zips then hold the very programs that phase tested, whose
# hooks are only in the test programs, never installed) and
# PACKAGE_WINEPREFIX that phase's Wine prefix; without them the zips come
# from builds of their own without tests, in a prefix of their own.
windows_builds=${PACKAGE_WINDOWS_BUILDS:-}
wineprefix=${PACKAGE_WINEPREFIX:-$root/build/pkg-wineprefix}
check_windows_zips() {
  local triple arch dir toolchain zip top examples unexpected
  local zipped wine_run tool
  for triple in x86_64 i686; do
    case $triple in
      x86_64) arch=win64 ;;
      i686) arch=win32 ;;
    esac
    section "Windows zip $arch: build, contents, examples and statichex.exe under Wine"
    toolchain=$root/cmake/toolchain-mingw-$triple.cmake
    if [[ -n $windows_builds ]]; then
      dir=$windows_builds$arch
      [[ -f $dir/CMakeCache.txt ]] || fail "no Windows build in $dir"
    else
      dir=build/pkg-$arch
      cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_TESTS=OFF >/dev/null
    fi
    cmake --build "$dir" -j "$jobs"
    rm -rf "$dir/packages"
    (cd "$dir" && cpack -G ZIP -B "$root/$dir/packages" >/dev/null)
    zip=$dir/packages/statichex-$version-$arch.zip
    [[ -f $zip ]] || fail "no $zip"
    mkdir -p "$work/$arch"
    (cd "$work/$arch" && cmake -E tar xf "$root/$zip")
    top=$work/$arch/statichex-$version-$arch
    zipped=(bin/statichex.dll bin/statichex.exe lib/libstatichex.dll.a lib/statichex.def include/statichex.h
            include/statichex_layout.h
            README.txt LICENSE.txt lib/pkgconfig/statichex.pc lib/cmake/statichex/statichex-config.cmake
            lib/cmake/statichex/statichex-config-version.cmake
            lib/cmake/statichex/statichex-targets.cmake)
    expect_files "$top" "${zipped[@]}"
    unexpected=$(cd "$top" && find . ! -type d | sed 's|^\./||' | sort |
                 grep -vxF -f <(printf '%s\n' "${zipped[@]}") | grep -v '^lib/cmake/statichex/statichex-targets-' || true)
    [[ -z "$unexpected" ]] || fail "unexpected files in $zip: $unexpected"
    no_test_hooks "$top"
    tests/windows/check_dll_tables.sh "$triple-w64-mingw32-objdump" "$top/bin/statichex.dll" >/dev/null ||
      fail "$arch DLL tables"

    examples=build/pkg-$arch-examples
    rm -rf "$examples"
    cmake -S examples -B "$examples" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -Dstatichex_DIR="$top/lib/cmake/statichex" -DCMAKE_C_FLAGS="$example_flags" >/dev/null
    cmake --build "$examples"
    cp "$top/bin/statichex.dll" "$examples/"
    wine_run=("$root/cmake/wine-run.sh" "$([[ $arch == win64 ]] && echo wine64 || echo wine32)"
              "$wineprefix")
    run_example "$arch-gen_image" "${wine_run[@]}" "$examples/gen_image.exe"
    run_example "$arch-load_library" "${wine_run[@]}" "$examples/load_library.exe" statichex.dll
    run_five_line "$arch-load_library" "${wine_run[@]}" "$examples/load_library.exe" statichex.dll \
      "${five_line[@]}"

    tests/windows/check_exe_imports.sh "$triple-w64-mingw32-objdump" "$top/bin/statichex.exe" >/dev/null ||
      fail "$arch statichex.exe imports"
    tool=("${wine_run[@]}" "$top/bin/statichex.exe")
    printf '00030000\n12345678\n7QXV\n' >"$work/request.txt"
    "${tool[@]}" gen "$work/request.txt" >"$work/$arch-tool.hex" 2>"$work/$arch-tool.log" ||
      { cat "$work/$arch-tool.log" >&2; fail "$arch statichex.exe gen failed"; }
    cmp "$work/reference.hex" "$work/$arch-tool.hex" || fail "$arch statichex.exe: another image than the library's"
    "${tool[@]}" gen --example -o "$work/$arch-example.hex" || fail "$arch statichex.exe gen --example failed"
    [[ $("${tool[@]}" verify "$work/$arch-example.hex" --setup-code 123-45-678 2>"$work/$arch-verify.log") == ok ]] ||
      fail "$arch statichex.exe: the example image does not verify"
    # The example's code is one anyone would try first: the tool says so.
    grep -q 'warning: the setup code is one that anyone would try first' "$work/$arch-verify.log" ||
      fail "$arch statichex.exe verify: no warning for the example's code: $(cat "$work/$arch-verify.log")"
  done
  # The prefix's server exits 3 s after its last program; wait for it here.
  WINEPREFIX=$wineprefix wineserver -w 2>/dev/null || true
}

check_windows_zips

section_end ""
section_name=
echo "install and packages: all checks passed"
