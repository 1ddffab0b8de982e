// SPDX-License-Identifier: MIT
#include <cstdint>
#include <utility>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

using bignum_detail::OneLimb;
using bignum_detail::top_index_full;

int32_t bignum_add_abs(BigNum* x, const BigNum* a, const BigNum* b) {
    // The number added in must not be the destination, which the copy and
    // the growth below rewrite.
    if (x == b) std::swap(a, b);
    if (x != a) {
        if (int32_t rc = bignum_copy(x, a); rc != BIGNUM_OK) return rc;
    }
    const int32_t j = top_index_full(b) + 1;
    if (int32_t rc = bignum_grow(x, j); rc != BIGNUM_OK) return rc;
    uint32_t c = 0;
    int32_t k = 0;
    for (; k < j; ++k) {
        // B's limb is read before X's is written, so X = A = B doubles.
        const uint32_t bk = b->limbs[k];
        uint32_t t = x->limbs[k] + c;
        c = t < c ? 1u : 0u;
        t += bk;
        c += t < bk ? 1u : 0u;
        x->limbs[k] = t;
    }
    for (; c != 0; ++k) {
        if (k >= x->limb_count) {
            if (int32_t rc = bignum_grow(x, k + 1); rc != BIGNUM_OK) return rc;
        }
        x->limbs[k] += c;
        c = x->limbs[k] < c ? 1u : 0u;
    }
    return BIGNUM_OK;
}

void bignum_sub_limbs(int32_t n, const uint32_t* s, uint32_t* d) {
    uint32_t c = 0;
    int32_t k = 0;
    for (; k < n; ++k) {
        uint32_t z = d[k] < c ? 1u : 0u;
        d[k] -= c;
        c = z + (d[k] < s[k] ? 1u : 0u);
        d[k] -= s[k];
    }
    if (n <= 0) return;
    // The caller guarantees d >= s, so the borrow dies inside d.
    for (; c != 0; ++k) {
        const uint32_t z = d[k] < c ? 1u : 0u;
        d[k] -= c;
        c = z;
    }
}

int32_t bignum_sub_abs(BigNum* x, const BigNum* a, const BigNum* b) {
    if (bignum_cmp_abs(a, b) < 0) return BIGNUM_NEGATIVE_RESULT;
    ScopedBigNum copy_of_b;
    if (x == b) {
        if (int32_t rc = bignum_copy(&copy_of_b.n, b); rc != BIGNUM_OK) return rc;
        b = &copy_of_b.n;
    }
    if (x != a) {
        if (int32_t rc = bignum_copy(x, a); rc != BIGNUM_OK) return rc;
    }
    bignum_sub_limbs(top_index_full(b) + 1, b->limbs, x->limbs);
    return BIGNUM_OK;
}

namespace {

// X = A + b_sign·|B|: bignum_add passes B's sign, bignum_sub its negation.
// Both signs are read on entry, since X may be A or B. Unlike signs subtract
// the smaller magnitude from the larger, and the result takes the sign of
// the larger; the sign is written only when the magnitude step succeeded.
int32_t add_signed(BigNum* x, const BigNum* a, const BigNum* b, int32_t b_sign) {
    const int32_t s = a->sign;
    int32_t sign = s;
    int32_t rc;
    if (s * b_sign < 0) {
        if (bignum_cmp_abs(a, b) >= 0) {
            rc = bignum_sub_abs(x, a, b);
        } else {
            rc = bignum_sub_abs(x, b, a);
            sign = -s;
        }
    } else {
        rc = bignum_add_abs(x, a, b);
    }
    if (rc == BIGNUM_OK) x->sign = sign;
    return rc;
}

}  // namespace

int32_t bignum_add(BigNum* x, const BigNum* a, const BigNum* b) {
    return add_signed(x, a, b, b->sign);
}

int32_t bignum_sub(BigNum* x, const BigNum* a, const BigNum* b) {
    return add_signed(x, a, b, -b->sign);
}

int32_t bignum_add_int(BigNum* x, const BigNum* a, int32_t b) {
    const OneLimb c(b);
    return bignum_add(x, a, &c.n);
}
