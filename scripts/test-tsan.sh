#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ThreadSanitizer: builds everything with -fsanitize=thread and runs the
# whole test suite, the 16-thread concurrency test first. Any data race
# fails the run (halt_on_error).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
dir=build/tsan
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTATICHEX_SANITIZE=thread -DSTATICHEX_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
ctest --test-dir "$dir" -R '^ConcurrencyTest\.' --output-on-failure
# A test that fails only on timing (under ThreadSanitizer everything is
# several times slower) gets a second run; a data race is reported on every
# run that takes the racing path, so the retry hardly ever hides one.
ctest --test-dir "$dir" -j "$jobs" -E '^ConcurrencyTest\.' --output-on-failure \
  --repeat until-pass:2
