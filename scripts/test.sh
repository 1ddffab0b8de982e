#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs every test: the normal build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the optimised build types,
# the Windows DLLs, the aarch64 build under qemu-user, packages, fuzzing,
# ThreadSanitizer and valgrind. Installs what it needs. JOBS sets the
# parallelism (default: nproc).
#
# Disk: a phase that passes removes the build trees it made (build/<name>),
# so that the run needs the room of its largest phase, not of all of them
# (about 2.5 GB, the Windows phase); KEEP_BUILDS=1 keeps them. Trees that
# were there before the run are never removed.
#
# Every phase runs, also after one has failed, so that one run shows every
# fault; each prints its time, and a summary at the end names each phase
# with its result. The exit status is 1 when any phase failed.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
export JOBS=${JOBS:-$(nproc)}

suite() {  # suite BUILD_DIR CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DSTATICHEX_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # A test that failed gets one more run, and its first failure stays in the
  # log: a fault fails twice, a machine too busy for a test's time limit
  # (the end-to-end tests start processes and signal them) hardly ever.
  ctest --test-dir "$dir" -j "$JOBS" --output-on-failure --repeat until-pass:2 \
    ${SUITE_EXCLUDE:+-E "$SUITE_EXCLUDE"}
}

# The optimised build types as users configure them (the default generator,
# no other flags but warnings as errors). g++'s warnings depend on its
# optimiser (inlining brings -Wmaybe-uninitialized, -Wrestrict,
# -Wstringop-overflow): what ships (the library, the tool, the Python
# module) and the benchmarks, which are run from an optimised build, are
# built at -O3 with g++; the library and the tool also at -O3 with clang and
# at -Os with both. The tests are compiled by the normal suite (g++ -O2) and
# the sanitizer suite (clang -O0); every file at every type with both
# compilers took 665 s on two cores, and no user's build fails on a warning
# (they are errors only here).
# Progress: make's lines for each finished target ([ 42%] Built target
# ...) and every diagnostic; the per-file lines go to build/TYPE-CC/build.log.
release_builds() {
  local type cc cxx dir t targets
  for type in Release MinSizeRel; do
    for cc in gcc clang; do
      cxx=$([[ $cc == gcc ]] && echo g++ || echo clang++)
      dir=build/$type-$cc t=$SECONDS targets=()
      [[ $type-$cc == Release-gcc ]] || targets=(--target statichex statichex_cli)
      cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSTATICHEX_WERROR=ON -DSTATICHEX_TESTS=OFF \
        -DSTATICHEX_BENCH=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
      echo "--- building $type with $cc ($dir)"
      cmake --build "$dir" -j "$JOBS" "${targets[@]}" 2>&1 | tee "$dir/build.log" |
        { grep --line-buffered -vE '^\[ *[0-9]+%\] (Building|Linking|Generating)|^Consolidate compiler' || true; }
      echo "--- built $type with $cc: $((SECONDS - t)) s"
    done
  done
}

asan_suite() {  # the suite with clang under AddressSanitizer and UndefinedBehaviorSanitizer
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The benchmarks are compiled (and their warnings seen) in the normal build.
  # At -O0 under the sanitizers repetitions cost a quarter of its tests: the
  # comb's sweep over every exponent length for the shape that does not ship
  # and on the x86 kernels' paths (whose products see fixed-size operands
  # whatever the length: the sweep varies only the comb's columns, which the
  # other paths cover), and 40 of the 60 interrupted batches; the normal
  # build runs them all.
  export SUITE_EXCLUDE='^Paths/BigNumOracleComb\.EveryLengthUpToTheReach/(.*_group8x2|narrow_(sse2|avx2)_.*)$'
  export STATICHEX_INTERRUPT_RUNS=20
  suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSTATICHEX_SANITIZE=address,undefined \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DSTATICHEX_BENCH=OFF
}
export -f suite release_builds asan_suite

names=() results=() times=()
# phase [--keep DIR]... [--adopt DIR]... NAME COMMAND...: runs one phase in
# its own shell and records its result and time. When it passed, it removes
# the build trees it made and those it --adopts from the phase before,
# except the ones it --keeps for the phase after.
phase() {
  local keep=() adopt=()
  while [[ $1 == --keep || $1 == --adopt ]]; do
    if [[ $1 == --keep ]]; then keep+=("$2"); else adopt+=("$2"); fi
    shift 2
  done
  local name=$1 t=$SECONDS rc=0 before entry
  shift
  before=$(ls -A build 2>/dev/null || true)
  echo "=== $name"
  # A shell of its own, so that `set -e` holds inside the phase: in this
  # one, a command tested by `||` would switch it off for everything it runs.
  bash -c 'set -euo pipefail; "$@"' "$name" "$@" || rc=$?
  names+=("$name") times+=($((SECONDS - t)))
  if [[ $rc -eq 0 ]]; then results+=(pass); else results+=("FAIL (exit $rc)"); fi
  if [[ $rc -eq 0 && ${KEEP_BUILDS:-0} != 1 ]]; then
    for entry in $(ls -A build 2>/dev/null || true); do
      printf '%s\n' "${keep[@]}" | grep -qxF "build/$entry" && continue
      if printf '%s\n' "${adopt[@]}" | grep -qxF "build/$entry" || ! grep -qxF "$entry" <<<"$before"; then
        rm -rf "build/$entry"
      fi
    done
  fi
  echo "=== $name: $((SECONDS - t)) s, ${results[-1]}; $(df -Ph . 2>/dev/null | awk 'NR == 2 {print $4}') free on disk"
}

# The packages first, as a phase: without them (a user who is not root, a
# package that will not install) it fails, and every other phase still runs
# and the summary names what failed.
phase "packages (scripts/deps.sh)" scripts/deps.sh test format windows arm python
phase "format (clang-format-14)" scripts/check-format.sh
# g++ builds the normal suite, clang the sanitizer suite: both compilers
# see every file with warnings as errors (STATICHEX_WERROR, off for users).
# One line per phase.
phase --keep build/test "normal build (g++)" suite build/test -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
  -DPython3_EXECUTABLE=/usr/bin/python3
# memcheck runs over the normal build's executables (an optimised g++ build
# without sanitizers, as it needs), and the Python phase takes its module
# for Debian's python3, whose pytest suite it ran, rather than building them
# again.
phase --adopt build/test --keep build/test "valgrind memcheck" env VALGRIND_BUILD=build/test scripts/test-valgrind.sh
phase --adopt build/test "python module (pytest, install, wheel)" env PYTHON_BUILD=build/test scripts/test-python.sh
phase "asan+ubsan build (clang)" asan_suite
phase "release and minsizerel builds (g++, clang)" release_builds
# The Windows phase hands its builds and Wine prefix to the packages, whose
# zips are then made of the programs it tested.
phase --keep build/win64 --keep build/win32 --keep build/wineprefix \
  "windows (mingw-w64 + wine)" scripts/test-windows.sh
phase --adopt build/win64 --adopt build/win32 --adopt build/wineprefix "install and packages" \
  env PACKAGE_WINDOWS_BUILDS=build/ PACKAGE_WINEPREFIX="$PWD/build/wineprefix" scripts/test-package.sh
phase "aarch64 (cross g++ + qemu-user)" scripts/test-aarch64.sh
phase "fuzz" scripts/test-fuzz.sh
phase "threadsanitizer" scripts/test-tsan.sh

echo "=== summary"
failed=0
for i in "${!names[@]}"; do
  printf '%-44s %5d s  %s\n' "${names[i]}" "${times[i]}" "${results[i]}"
  [[ ${results[i]} == pass ]] || failed=1
done
printf '%-44s %5d s  %s\n' "all, packages included" "$((SECONDS - start))" \
  "$([[ $failed -eq 0 ]] && echo pass || echo FAIL)"
exit $failed
