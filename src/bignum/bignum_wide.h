// The exponentiation on 64-bit digits, for compilers and targets with a
// 64x64 -> 128-bit product (STATICHEX_BIGNUM_WIDE in bignum_internal.h).
//
// It computes exactly what the 32-bit Montgomery ladder computes, with the
// same window sizes and the same scan of the exponent: the operands' limbs
// are copied pairwise into 64-bit digits (an odd limb count padded with a
// zero limb), the ladder runs with R = 2^(64k) for k = ceil(n / 2) digits,
// and the result is copied back into the 32-bit limbs. Squarings, five in six
// of the ladder's products, have a kernel of their own that forms each cross
// product once. R^2 mod N comes from modular doublings and Montgomery
// squarings instead of a long division.
//
// Not part of the subsystem's interface: bignum_exp_mod is. The tests and
// benchmarks reach the kernels here.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

using Digit = uint64_t;

// -n0^-1 mod 2^64 for an odd n0 (not checked).
Digit mont_setup(Digit n0);

// Montgomery product on k-digit arrays, R = 2^(64k): r = a*b*R^-1 mod n.
// Requires n odd with k digits (its top digits may be zero), mm =
// mont_setup(n[0]), a and b below R. The result is below R, and below n
// whenever a*b < n*R (so when a or b is below n). r may be a, b or both;
// scratch holds k digits, overwritten, and must not overlap the others.
void mont_mul(Digit* r, const Digit* a, const Digit* b, const Digit* n, Digit mm, int32_t k, Digit* scratch);

// Montgomery square, r = a*a*R^-1 mod n, with mont_mul's requirements and
// result (r may be a), except that scratch holds 2k digits.
void mont_sqr(Digit* r, const Digit* a, const Digit* n, Digit mm, int32_t k, Digit* scratch);

// bignum_exp_mod on 64-bit digits, with its results, limb counts, cache rules
// and failure rules. Its 64-bit work arrays come from one heap block that is
// wiped before it is released, on every path.
[[nodiscard]] int32_t exp_mod_wide(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                   BigNum* rr_cache);

// bignum_exp_mod_comb on 64-bit digits, passing the table's entries to
// mont_mul in place; exp_mod_wide where the table does not apply.
[[nodiscard]] int32_t exp_mod_comb_wide(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                        const BigNumComb* comb);

}  // namespace bignum_wide

#endif
