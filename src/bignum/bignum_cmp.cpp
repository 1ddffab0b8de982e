// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

using bignum_detail::OneLimb;
using bignum_detail::top_index_full;

// Orders numbers by magnitude or signed value: the higher top non-zero limb decides, then limbs
// from the top down, so zero top limbs don't count.
int32_t bignum_cmp_abs(const BigNum* x, const BigNum* y) {
    int32_t i = top_index_full(x);
    const int32_t j = top_index_full(y);
    if (i < 0 && j < 0) return 0;
    if (i > j) return 1;
    if (i < j) return -1;
    for (; i >= 0; --i) {
        if (x->limbs[i] > y->limbs[i]) return 1;
        if (x->limbs[i] < y->limbs[i]) return -1;
    }
    return 0;
}

int32_t bignum_cmp(const BigNum* x, const BigNum* y) {
    int32_t i = top_index_full(x);
    const int32_t j = top_index_full(y);
    // Two zeros are equal even with opposite signs, so this precedes the sign tests.
    if (i < 0 && j < 0) return 0;
    // For x = -2^32 and y = 5, i = 1 and j = 0 give -1.
    if (i > j) return x->sign;
    if (i < j) return -y->sign;
    if (x->sign > 0 && y->sign < 0) return 1;
    if (y->sign > 0 && x->sign < 0) return -1;
    for (; i >= 0; --i) {
        if (x->limbs[i] > y->limbs[i]) return x->sign;
        if (x->limbs[i] < y->limbs[i]) return -x->sign;
    }
    return 0;
}

int32_t bignum_cmp_int(const BigNum* x, int32_t z) {
    // For z = 0 the limb scan yields -1, so a non-zero x returns its sign.
    const OneLimb c(z);
    return bignum_cmp(x, &c.n);
}
