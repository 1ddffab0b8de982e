#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the statichex tool, then generates the image of the
# built-in example request.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh core
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_TESTS=OFF >/dev/null
cmake --build build/release -j "${JOBS:-$(nproc)}" >/dev/null
exec build/release/tools/statichex gen --example
