#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds statichex.dll and statichex.exe for x64 (build/win64) and x86 (build/win32) with
# MinGW-w64, runs the Windows tests of both under Wine, then checks on Linux
# (build/win-check) that the DLL host's outputs match the Linux library.
# Installs what it needs; prints how long each step and the whole took, also
# when a step fails. A failed step does not stop the others that do not need
# its result.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
trap 'rc=$?; echo "windows (mingw-w64 + wine): $((SECONDS - start)) s$([[ $rc -eq 0 ]] || echo ", FAILED")"' EXIT
scripts/deps.sh test windows
jobs=${JOBS:-$(nproc)}
build=$PWD/build

step() {  # step NAME COMMAND...: runs one step (its commands chained with &&) and times it
  local name=$1 t=$SECONDS rc=0
  shift
  echo "--- windows: $name"
  "$@" || rc=$?
  echo "--- windows: $name: $((SECONDS - t)) s$([[ $rc -eq 0 ]] || echo ", FAILED")"
  return $rc
}

# One Wine prefix for both architectures' tests (a 64-bit prefix runs
# 32-bit programs too): each takes some 1.2 GB of disk.
prefix=$build/wineprefix

cross() {  # cross DIR TOOLCHAIN
  cmake -S . -B "$1" -G Ninja -DSTATICHEX_WERROR=ON --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="cmake/$2" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_WINEPREFIX="$prefix" >/dev/null &&
    cmake --build "$1" -j "$jobs"
}

wine_tests() {  # wine_tests DIR: a failed test gets a second run (a fault fails twice; Wine
  # on a loaded machine now and then starts a program that exits 1 with no word)
  ctest --test-dir "$1" -j "$jobs" --timeout 600 --output-on-failure --repeat until-pass:2
}

stop_wineserver() {  # lets the prefix's server exit, which it does 3 s after its last program
  WINEPREFIX="$prefix" wineserver -w 2>/dev/null || true
}

# The Wine prefix takes some ten seconds to create: make it while the
# compilers run.
prefix_log=$(mktemp)
cmake/wine-run.sh wine64 "$prefix" >"$prefix_log" 2>&1 &
prefix_maker=$!

# Beside: a step run in the background, its output held in a file and
# printed when it is waited for, so that the two steps' lines do not mix.
behind_pid=() behind_log=()
behind() {  # behind NAME COMMAND...: starts step NAME COMMAND... in the background
  local log
  log=$(mktemp)
  step "$@" >"$log" 2>&1 &
  behind_pid+=($!) behind_log+=("$log")
}
wait_behind() {  # waits for the oldest step started by behind; its exit status
  local pid=${behind_pid[0]} log=${behind_log[0]} rc=0
  behind_pid=("${behind_pid[@]:1}") behind_log=("${behind_log[@]:1}")
  wait "$pid" || rc=$?
  cat "$log"
  rm -f "$log"
  return $rc
}

wait_prefix() {
  if ! wait $prefix_maker; then
    cat "$prefix_log" >&2
    echo "test-windows.sh: could not create the Wine prefix" >&2
    exit 1
  fi
  rm -f "$prefix_log"
}

check_build() {  # the Linux checker of the DLL host's outputs, which it reads when it runs
  cmake -S . -B build/win-check -G Ninja -DSTATICHEX_WERROR=ON -DSTATICHEX_TOOLS=OFF \
    "-DSTATICHEX_WINDOWS_OUTPUTS=win64=$build/win64/tests/windows/dll_host_out;win32=$build/win32/tests/windows/dll_host_out" \
    >/dev/null &&
    cmake --build build/win-check -j "$jobs" --target windows_output_check
}

# The tests under Wine spend much of their time waiting (program start-ups,
# the batches' timers): on two cores the x64 tests kept them busy about a
# third of the time. Each architecture's tests therefore run beside the
# next compile: the x64 tests beside the x86 build, the x86 tests beside the
# checker's build. Every test still runs against a finished build of its own.
status=0 built64=1 built32=1
step "x64 build (build/win64)" cross build/win64 toolchain-mingw-x86_64.cmake || status=1 built64=0
wait_prefix
if [[ $built64 -eq 1 ]]; then behind "x64 tests under wine64" wine_tests build/win64; fi
step "x86 build (build/win32)" cross build/win32 toolchain-mingw-i686.cmake || status=1 built32=0
if [[ $built64 -eq 1 ]]; then wait_behind || status=1; fi
# The x64 DLL carries the AVX-512 IFMA kernels (chosen at run time); its
# tests run them only on a processor that has them.
if ! grep -qw avx512ifma /proc/cpuinfo; then
  echo "--- windows: this processor has no AVX-512 IFMA: the x64 DLL's IFMA path was not run"
fi
behind "the checker's build (build/win-check)" check_build
if [[ $built32 -eq 1 ]]; then step "x86 tests under wine (i386)" wine_tests build/win32 || status=1; fi

wait_behind || status=1
stop_wineserver
# The comparison reads the DLL host's outputs, which only passing tests leave.
[[ $status -eq 0 ]] || exit 1

step "DLL outputs against the Linux library (build/win-check)" \
  ctest --test-dir build/win-check -R '^windows_output_check$' --output-on-failure
