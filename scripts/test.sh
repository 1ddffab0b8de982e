#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the optimised build types,
# the Windows DLLs, the aarch64 build under qemu-user, packages, fuzzing,
# ThreadSanitizer and valgrind. Installs what it needs. JOBS sets the
# parallelism (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test windows arm
jobs=${JOBS:-$(nproc)}

phase() {  # phase NAME COMMAND...: runs one phase and reports its time
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  echo "=== $name: $((SECONDS - start)) s"
}

suite() {  # suite BUILD_DIR CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DSTATICHEX_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

# g++ builds the normal suite, clang the sanitizer suite: both compilers
# see every file with warnings as errors (STATICHEX_WERROR, off for users).
phase "normal build (g++)" suite build/test -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "asan+ubsan build (clang)" \
  suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSTATICHEX_SANITIZE=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# The optimised build types as users configure them (the default generator,
# no other flags but warnings as errors): each compiler's optimiser warns
# differently, so every file must build clean with both at -O3 and -Os.
release_builds() {
  local type cc cxx
  for type in Release MinSizeRel; do
    for cc in gcc clang; do
      cxx=$([[ $cc == gcc ]] && echo g++ || echo clang++)
      cmake -S . -B "build/$type-$cc" -DCMAKE_BUILD_TYPE="$type" -DSTATICHEX_WERROR=ON \
        -DSTATICHEX_BENCH=ON -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
      cmake --build "build/$type-$cc" -j "$jobs" >/dev/null
      echo "built $type with $cc"
    done
  done
}
phase "release and minsizerel builds (g++, clang)" release_builds
phase "windows (mingw-w64 + wine)" scripts/test-windows.sh
phase "aarch64 (cross g++ + qemu-user)" scripts/test-aarch64.sh
phase "install and packages" scripts/test-package.sh
phase "fuzz (60 s per target)" scripts/test-fuzz.sh
phase "threadsanitizer" scripts/test-tsan.sh
phase "valgrind memcheck" scripts/test-valgrind.sh
