#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets of fuzz/ with clang 14 under AddressSanitizer
# and UndefinedBehaviorSanitizer, replays every committed corpus file, then
# fuzzes each target for STATICHEX_FUZZ_SECONDS seconds, as many targets at
# once as there are cores (STATICHEX_FUZZ_JOBS). The default is scaled to the
# cores so that the fuzzing takes about a minute and a half whatever the
# machine: 60 s per target when every target has a core, less on fewer
# (20 s each on 2 cores), never under 20 s. Inputs found while
# fuzzing go to build/fuzz/found/<target>, crashes to build/fuzz/artifacts/;
# fuzz/corpus/ is only read. STATICHEX_FUZZ_SECONDS=0 replays only.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
jobs=${STATICHEX_FUZZ_JOBS:-${JOBS:-$(nproc)}}
dir=build/fuzz

cc=clang-14 cxx=clang++-14
command -v "$cxx" >/dev/null || { cc=clang; cxx=clang++; }
cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DSTATICHEX_FUZZ=ON -DSTATICHEX_SANITIZE=address,undefined \
  -DSTATICHEX_TESTS=OFF -DSTATICHEX_BENCH=OFF >/dev/null
read -r -a names <<<"$(sed -n 's/^set(STATICHEX_FUZZ_TARGETS \(.*\))$/\1/p' fuzz/targets.cmake)"
# Only the fuzzers are built here; the tests run in the other builds.
cmake --build "$dir" -j "${JOBS:-$(nproc)}" --target "${names[@]/%/_fuzzer}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
for name in "${names[@]}"; do
  if [[ -x "$dir/fuzz/${name}_fuzzer" ]]; then
    targets+=("$name")
  else
    echo "test-fuzz.sh: ${name}_fuzzer was not built" >&2
    exit 1
  fi
done

max_len() {  # the largest input worth trying, per target
  case "$1" in
    gen_static_hex_str) echo 4200 ;;
    base64_decode) echo 2048 ;;
    hex_reader) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

failed=0
for name in "${targets[@]}"; do
  mapfile -t files < <(find "fuzz/corpus/$name" -type f | sort)
  if [[ ${#files[@]} -eq 0 ]]; then
    echo "FAIL replay $name: empty corpus" >&2
    failed=1
  elif "$dir/fuzz/${name}_fuzzer" "${files[@]}" >"$dir/replay-$name.log" 2>&1; then
    echo "ok   replay $name: ${#files[@]} inputs"
  else
    echo "FAIL replay $name" >&2
    tail -n 40 "$dir/replay-$name.log" >&2
    failed=1
  fi
done
[[ $failed -eq 0 ]] || exit 1
if [[ -z ${STATICHEX_FUZZ_SECONDS:-} ]]; then
  seconds=$((90 * jobs / ${#targets[@]}))
  seconds=$((seconds > 60 ? 60 : seconds < 20 ? 20 : seconds))
else
  seconds=$STATICHEX_FUZZ_SECONDS
fi
[[ $seconds -gt 0 ]] || exit 0
echo "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at once"

mkdir -p "$dir/artifacts"
fuzz_one() {  # fuzz_one NAME: runs one target for the time limit, leaves its exit code
  local name=$1 rc=0
  mkdir -p "$dir/found/$name"
  "$dir/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -max_len="$(max_len "$name")" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$name-" \
    "$dir/found/$name" "fuzz/corpus/$name" >"$dir/fuzz-$name.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/fuzz-$name.rc"
}

for name in "${targets[@]}"; do
  rm -f "$dir/fuzz-$name.rc"
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  fuzz_one "$name" &
done
wait
for name in "${targets[@]}"; do
  if [[ "$(cat "$dir/fuzz-$name.rc" 2>/dev/null)" == 0 ]]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz-$name.log" | grep -o '[0-9]*$' || true)
    echo "ok   fuzz $name: ${seconds} s, ${runs:-?} runs"
  else
    echo "FAIL fuzz $name (log: $dir/fuzz-$name.log, input in $dir/artifacts/)" >&2
    tail -n 60 "$dir/fuzz-$name.log" >&2
    failed=1
  fi
done
exit $failed
