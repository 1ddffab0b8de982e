#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its oracle-free unit tests for 64-bit Arm Linux
# (build/aarch64) with Debian's cross compiler and runs them under qemu-user:
# the 64-bit-digit exponentiation runs there on a second instruction set, and
# its tests compare it with the 32-bit path. Also compiles the firmware's
# header, statichex_layout.h, for Cortex-M with arm-none-eabi-gcc. Installs what it needs; prints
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

# statichex_layout.h as device firmware compiles it: C99, freestanding, for
# Cortex-M0 (Armv6-M, no division instruction) and Cortex-M4 (Armv7E-M), at
# the optimisation levels firmware builds use. The object may refer only to
# the region it reads and to the memory functions a freestanding compiler
# may call on its own (memcpy, memmove, memset, memcmp).
cortex_m() {
  local out=build/cortex-m cpu opt undefined
  mkdir -p "$out"
  for cpu in cortex-m0 cortex-m4; do
    for opt in -Os -O2; do
      arm-none-eabi-gcc -std=c99 -pedantic -Wall -Wextra -Werror -ffreestanding -mcpu=$cpu -mthumb "$opt" \
        -Iinclude -c tests/image/statichex_layout_freestanding.c -o "$out/layout-$cpu$opt.o" || return 1
      undefined=$(arm-none-eabi-nm -u "$out/layout-$cpu$opt.o" | awk '{print $2}' |
                  grep -vx -e statichex_static_data -e memcpy -e memmove -e memset -e memcmp || true)
      if [[ -n $undefined ]]; then
        echo "statichex_layout.h for $cpu $opt needs a library: $undefined" >&2
        return 1
      fi
    done
  done
}

step "statichex_layout.h for Cortex-M (arm-none-eabi-gcc)" cortex_m
step "build (build/aarch64)" cross build/aarch64 toolchain-aarch64-linux-gnu.cmake
step "tests under qemu-aarch64" qemu_tests build/aarch64
