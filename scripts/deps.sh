#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and running statichex
# need, when they are missing. Usage: scripts/deps.sh [core|package|test|format|windows|arm|python]...
set -euo pipefail

want=()
for group in "${@:-core}"; do
  case "$group" in
    core)    want+=(cmake ninja-build g++ pkg-config libcli11-dev libmd-dev help2man) ;;
    package) want+=(dpkg-dev file) ;;
    test)    want+=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config libcli11-dev libmd-dev
                    googletest libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev libssl-dev
                    srecord python3-intelhex valgrind python3 python3-hypothesis dpkg-dev file help2man) ;;
    format)  want+=(clang-format-14) ;;
    windows) want+=(g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine wine64 wine32:i386) ;;
    arm)     want+=(g++-aarch64-linux-gnu qemu-user gcc-arm-none-eabi) ;;
    python)  want+=(python3 python3-dev pybind11-dev python3-pytest python3-setuptools python3-wheel
                    python3-pip python3-venv python3-mypy) ;;
    *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  echo "deps.sh: missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
for pkg in "${missing[@]}"; do
  if [[ "$pkg" == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
done
echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# apt's and dpkg's progress go to a log, shown only when the installation
# fails: the callers' output stays theirs (scripts/example.sh prints the
# image on standard output, also on a first run).
log=$(mktemp)
start=$SECONDS
if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "deps.sh: the installation failed (the whole log: $log)" >&2
  exit 1
fi
rm -f "$log"
echo "deps.sh: installed ${#missing[@]} packages in $((SECONDS - start)) s" >&2
