// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

using bignum_detail::OneLimb;

int32_t bignum_div(BigNum* r, const BigNum* a, const BigNum* b) {
    if (bignum_cmp_int(b, 0) == 0) return BIGNUM_DIVIDE_BY_ZERO;
    // Taken now: when R is A, the copy into R below overwrites A's sign.
    const int32_t sign_of_a = a->sign;
    ScopedBigNum xs, ys, zs, t1s, t2s;
    BigNum* x = &xs.n;
    BigNum* y = &ys.n;
    BigNum* z = &zs.n;
    BigNum* t1 = &t1s.n;
    BigNum* t2 = &t2s.n;
    if (bignum_cmp_abs(a, b) < 0) return r != nullptr ? bignum_copy(r, a) : BIGNUM_OK;
    // Bit shifts by 32 times a limb index must stay within int32.
    if (a->limb_count > INT32_MAX / 32 - 2) return BIGNUM_OUT_OF_MEMORY;

    if (int32_t rc = bignum_copy(x, a); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_copy(y, b); rc != BIGNUM_OK) return rc;
    x->sign = 1;
    y->sign = 1;
    if (int32_t rc = bignum_grow(z, a->limb_count + 2); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_set_int(z, 0); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(t1, 2); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(t2, 3); rc != BIGNUM_OK) return rc;

    // Normalise so that the divisor's top limb has bit 30 as its highest set
    // bit: 2^30 <= Y[t] < 2^31. With B = 2^32, the three-limb test of each
    // digit, q*(Y[t]*B + Y[t-1]) <= X[i]*B^2 + X[i-1]*B + X[i-2], bounds the
    // trial product: q*Y*B^p < (X[i..i-2] + q)*B^(i-2) <= X + B^(i-1), and
    // B^(i-1) < Y[t]*B^(i-1) <= Y*B^p. So X - q*Y*B^p > -Y*B^p and a single
    // add-back restores a non-negative X below Y*B^p.
    int32_t k = bignum_bit_length(y) % 32;
    if (k < 31) {
        k = 31 - k;
        if (int32_t rc = bignum_shift_left(x, k); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_shift_left(y, k); rc != BIGNUM_OK) return rc;
    } else {
        k = 0;
    }
    const int32_t n = x->limb_count - 1;
    const int32_t t = y->limb_count - 1;

    // Top digit: X < 2^(32(n+1)) and Y*2^(32(n-t)) >= 2^(32n+30), so at most
    // three subtractions; afterwards X < Y*2^(32(n-t)), which makes every
    // later digit fit one limb.
    if (int32_t rc = bignum_shift_left(y, 32 * (n - t)); rc != BIGNUM_OK) return rc;
    while (bignum_cmp(x, y) >= 0) {
        ++z->limbs[n - t];
        if (int32_t rc = bignum_sub(x, x, y); rc != BIGNUM_OK) return rc;
    }
    bignum_shift_right(y, 32 * (n - t));

    for (int32_t i = n; i > t; --i) {
        const int32_t p = i - t - 1;
        uint32_t q;
        if (x->limbs[i] >= y->limbs[t]) {
            q = 0xFFFFFFFFu;
        } else {
            const uint64_t top = (static_cast<uint64_t>(x->limbs[i]) << 32) | x->limbs[i - 1];
            const uint64_t est = top / y->limbs[t];
            q = est > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(est);
        }

        ++q;
        do {
            --q;
            if (int32_t rc = bignum_set_int(t1, 0); rc != BIGNUM_OK) return rc;
            t1->limbs[0] = t > 0 ? y->limbs[t - 1] : 0;
            t1->limbs[1] = y->limbs[t];
            const OneLimb digit = OneLimb::digit(q);
            if (int32_t rc = bignum_mul(t1, t1, &digit.n); rc != BIGNUM_OK) return rc;
            if (int32_t rc = bignum_set_int(t2, 0); rc != BIGNUM_OK) return rc;
            t2->limbs[0] = i >= 2 ? x->limbs[i - 2] : 0;
            t2->limbs[1] = x->limbs[i - 1];
            t2->limbs[2] = x->limbs[i];
        } while (bignum_cmp(t1, t2) > 0);

        const OneLimb digit = OneLimb::digit(q);
        if (int32_t rc = bignum_mul(t1, y, &digit.n); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_shift_left(t1, 32 * p); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_sub(x, x, t1); rc != BIGNUM_OK) return rc;

        if (bignum_cmp_int(x, 0) < 0) {
            if (int32_t rc = bignum_copy(t1, y); rc != BIGNUM_OK) return rc;
            if (int32_t rc = bignum_shift_left(t1, 32 * p); rc != BIGNUM_OK) return rc;
            if (int32_t rc = bignum_add(x, x, t1); rc != BIGNUM_OK) return rc;
            --q;
        }
        z->limbs[p] = q;
    }

    if (r != nullptr) {
        bignum_shift_right(x, k);
        if (int32_t rc = bignum_copy(r, x); rc != BIGNUM_OK) return rc;
        r->sign = sign_of_a;
        if (bignum_cmp_int(r, 0) == 0) r->sign = 1;
    }
    return BIGNUM_OK;
}

int32_t bignum_mod(BigNum* r, const BigNum* a, const BigNum* b) {
    if (int32_t rc = bignum_div(r, a, b); rc != BIGNUM_OK) return rc;
    // Reduce by the magnitude of B: a read-only view with sign +1, so that a
    // negative B gives the same result as |B| instead of moving R away from
    // the range forever. R is not B, so the view cannot change under the loops.
    const BigNum m = {1, b->limb_count, b->limbs};
    while (bignum_cmp_int(r, 0) < 0) {
        if (int32_t rc = bignum_add(r, r, &m); rc != BIGNUM_OK) return rc;
    }
    while (bignum_cmp(r, &m) >= 0) {
        if (int32_t rc = bignum_sub(r, r, &m); rc != BIGNUM_OK) return rc;
    }
    return BIGNUM_OK;
}
