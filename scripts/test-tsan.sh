#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ThreadSanitizer over the code that runs threads: the library called from
# sixteen threads at once (the concurrency test first) and from the byte
# string test's threads, and the tool's tests, whose batches and directory
# verifications run workers and whose interrupt tests stop them. The
# library's single-threaded unit and oracle tests and the tool's one-shot
# subcommands (listed below) are left out: a race needs two threads, and
# they run everywhere else. Any data race
# fails the run (halt_on_error).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
dir=build/tsan
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSTATICHEX_SANITIZE=thread -DSTATICHEX_BENCH=OFF >/dev/null
# The library, the tool and the tests below, not the rest of the suite.
cmake --build "$dir" -j "$jobs" --target src/all tools/all tests/tools/all concurrency_test srp_test

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=4"
ctest --test-dir "$dir" -R '^ConcurrencyTest\.' --output-on-failure
# The interrupted batches: 15 of the 60 interrupts that the normal suite
# places, each run being some five times slower here.
STATICHEX_INTERRUPT_RUNS=15 ctest --test-dir "$dir" -R '^(ByteStringTest\.|interrupt_cleanup$)' -j "$jobs" \
  --output-on-failure
# A test that fails only on timing (under ThreadSanitizer everything is
# several times slower) gets a second run; a data race is reported on every
# run that takes the racing path, so the retry hardly ever hides one.
# Left out: the classes whose commands refuse or finish before any worker
# starts (the usage and message tables, gen, inspect, emulate, one image's
# verify, check-layout, the trust rule, spreadsheet and terminal input, the
# input limits, one dump's read-back), and the model test of reruns, whose
# batches run the same workers as the batch classes here and which the
# other suites run in full (some 100 s of this phase on two cores).
ctest --test-dir "$dir/tests/tools" -j "$jobs" --output-on-failure --repeat until-pass:2 \
  -E '^statichex_(cli|messages)\.|^statichex_tool\.(GenTest|InspectTest|EmulateTest|VerifyTest)$|^statichex_(shared_pc\.TrustRuleTest|firmware\.(LayoutTest|ReadBackTest)|exits\.(SpreadsheetCsvTest|TerminalTest)|bounded_input\..*)$|^statichex_run_model$'
