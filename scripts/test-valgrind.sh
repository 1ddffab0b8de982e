#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Valgrind memcheck over the library's test executables (every subsystem's
# unit and oracle tests, the allocation-failure sweeps) and the replay of the
# fuzz corpora, in a normal optimised build without sanitizers. Left out, for
# time: the command-line tool's tests, which start many processes, and the
# 16-thread concurrency test, which ThreadSanitizer covers. Any memory error
# or definite leak fails the run. bignum_consttime_test marks the
# exponentiations' secrets undefined, so that here any branch or address
# that depends on a secret is an error too. VALGRIND_BUILD names a build
# tree of that kind to use (scripts/test.sh gives it the normal g++ build);
# without it the phase makes its own, build/rel-valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
dir=${VALGRIND_BUILD:-build/rel-valgrind}
jobs=${JOBS:-$(nproc)}

if [[ -z ${VALGRIND_BUILD:-} ]]; then
  cmake -S . -B "$dir" -G Ninja -DSTATICHEX_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTATICHEX_BENCH=OFF >/dev/null
fi
cmake --build "$dir" -j "$jobs"

# name:command (relative to the build directory). Left out here, each the
# same code repeated many times at memcheck's fifty-fold cost (together over
# half of the phase's time): the comb's sweep over every exponent length, a
# second comb shape of the group that does not ship (8 rows of 2 tables),
# and the hunt for an exchange whose shared secret starts with a zero byte.
# They run natively and under AddressSanitizer in the other phases; memcheck
# sees the same code through the shipped shape's edge and longer-exponent
# cases and the other exchange tests. The big-number tests run as three
# processes (the combs, the other parametrised paths, the rest), so that
# the cores share them.
runs=(
  platform:tests/platform/platform_test
  sha512:tests/sha512/sha512_test
  "bignum-comb:tests/bignum/bignum_test --gtest_filter=Paths/BigNumOracleComb.*-Paths/BigNumOracleComb.EveryLengthUpToTheReach/*:Paths/BigNumOracleComb.*_group8x2"
  "bignum-paths:tests/bignum/bignum_test --gtest_filter=Paths/*-Paths/BigNumOracleComb.*"
  "bignum:tests/bignum/bignum_test --gtest_filter=-Paths/*"
  "srp:tests/srp/srp_test --gtest_filter=-ExchangeTest.SharedSecretWithTopByteZero"
  verifier:tests/verifier/verifier_test
  image:tests/image/image_test
  allocation_failure:tests/reliability/allocation_failure_test
)
# The constant-time check is the CTest bignum_consttime_memcheck of a build
# that has valgrind; a build handed over has run it already.
[[ -n ${VALGRIND_BUILD:-} ]] || runs+=(consttime:tests/bignum/bignum_consttime_test)
for target in gen_static_hex_str image_parse_request base64_decode hex_reader csv_reader bytestring bignum srp_exchange sha512; do
  if [[ -x "$dir/tests/reliability/${target}_fuzz_replay" ]]; then
    runs+=("corpus-$target:tests/reliability/${target}_fuzz_replay $PWD/fuzz/corpus/$target")
  fi
done

memcheck() {  # memcheck NAME COMMAND...: leaves the exit code in NAME.rc
  local name=$1 rc=0
  shift
  valgrind --tool=memcheck -q --error-exitcode=99 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
    --suppressions="$PWD/tests/reliability/valgrind.supp" \
    "$@" >"$dir/valgrind-$name.log" 2>&1 || rc=$?
  echo "$rc" >"$dir/valgrind-$name.rc"
}

for entry in "${runs[@]}"; do
  name=${entry%%:*}
  read -r -a command <<<"${entry#*:}"
  [[ -x "$dir/${command[0]}" ]] || { echo "test-valgrind.sh: $dir/${command[0]} missing" >&2; exit 1; }
  rm -f "$dir/valgrind-$name.rc"
  while [[ $(jobs -rp | wc -l) -ge $jobs ]]; do wait -n || true; done
  memcheck "$name" "$dir/${command[0]}" "${command[@]:1}" &
done
wait

failed=0
for entry in "${runs[@]}"; do
  name=${entry%%:*}
  if [[ "$(cat "$dir/valgrind-$name.rc" 2>/dev/null)" == 0 ]]; then
    echo "ok   memcheck $name"
  else
    echo "FAIL memcheck $name (log: $dir/valgrind-$name.log)" >&2
    grep -A 30 '^==[0-9]*==' "$dir/valgrind-$name.log" | head -n 80 >&2 || tail -n 40 "$dir/valgrind-$name.log" >&2
    failed=1
  fi
done
exit $failed
