#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test windows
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
# see every file with warnings as errors.
phase "normal build (g++)" suite build/test -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
phase "asan+ubsan build (clang)" \
  suite build/asan -DCMAKE_BUILD_TYPE=Debug -DSTATICHEX_SANITIZE=address,undefined \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
phase "windows (mingw-w64 + wine)" scripts/test-windows.sh
phase "install and packages" scripts/test-package.sh
phase "fuzz (60 s per target)" scripts/test-fuzz.sh
phase "threadsanitizer" scripts/test-tsan.sh
phase "valgrind memcheck" scripts/test-valgrind.sh
