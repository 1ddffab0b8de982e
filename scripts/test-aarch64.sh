#!/usr/bin/env bash
# Builds the library and its oracle-free unit tests for 64-bit Arm Linux
# (build/aarch64) with Debian's cross compiler and runs them under qemu-user:
# the 64-bit-digit exponentiation runs there on a second instruction set, and
# its tests compare it with the 32-bit path. Installs what it needs; prints
# how long each step and the whole took.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
trap 'rc=$?; echo "aarch64 (cross g++ + qemu-user): $((SECONDS - start)) s$([[ $rc -eq 0 ]] || echo ", FAILED")"' EXIT
scripts/deps.sh test arm
jobs=${JOBS:-$(nproc)}

step() {  # step NAME COMMAND...: runs one step and times it
  local name=$1 t=$SECONDS rc=0
  shift
  echo "--- aarch64: $name"
  "$@" || rc=$?
  echo "--- aarch64: $name: $((SECONDS - t)) s$([[ $rc -eq 0 ]] || echo ", FAILED")"
  return $rc
}

cross() {  # cross DIR TOOLCHAIN
  cmake -S . -B "$1" -G Ninja -DSTATICHEX_WERROR=ON --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="cmake/$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_TOOLS=OFF >/dev/null &&
    cmake --build "$1" -j "$jobs"
}

qemu_tests() {  # qemu_tests DIR
  ctest --test-dir "$1" -j "$jobs" --timeout 600 --output-on-failure
}

step "build (build/aarch64)" cross build/aarch64 toolchain-aarch64-linux-gnu.cmake
step "tests under qemu-aarch64" qemu_tests build/aarch64
