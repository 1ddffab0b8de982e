// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

using bignum_detail::OneLimb;

uint32_t bignum_mont_setup(const BigNum* n) {
    const uint32_t m0 = n->limbs[0];
    // For odd m0 this is m0^-1 mod 2^4 (m0*x == 1 mod 16 for each odd residue).
    uint32_t x = m0 + (((m0 + 2u) & 4u) << 1);
    // Newton: if m0*x == 1 mod 2^k then m0*x*(2 - m0*x) == 1 mod 2^(2k).
    for (int step = 0; step < 3; ++step) x *= 2u - m0 * x;
    return 0u - x;
}

void bignum_mont_mul(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t) {
    const int32_t nl = n->limb_count;
    uint32_t* tl = t->limbs;
    for (int32_t k = 0; k < t->limb_count; ++k) tl[k] = 0;
    const int32_t m = b->limb_count < nl ? b->limb_count : nl;
    // Invariant before step i, with W the number held in the n + 1 limbs from
    // d and U the digits u1 so far: W = (A[0..i-1]*B + U*N) / 2^(32i) < B + N
    // < 2N, since both A[0..i-1] and U are below 2^(32i). Adding u0*B and u1*N keeps the sum below
    // 2^(32(n+2)), so every carry ripple stays inside T's 2n + 2 limbs, and
    // u1 = (W[0] + u0*B[0])*mm makes the lowest limb zero, so the sum divides
    // exactly by 2^32 when d moves up.
    uint32_t* d = tl;
    for (int32_t i = 0; i < nl; ++i) {
        const uint32_t u0 = a->limbs[i];
        const uint32_t u1 = (d[0] + u0 * b->limbs[0]) * mm;
        bignum_mul_add_limbs(m, b->limbs, d, u0);
        bignum_mul_add_limbs(nl, n->limbs, d, u1);
        ++d;
        d[nl + 1] = 0;
    }
    for (int32_t k = 0; k <= nl; ++k) a->limbs[k] = d[k];
    // The result is below 2N: one subtraction of N brings it below N. The
    // other branch subtracts A from T's zero low limbs (T = A*2^(32n) >= A,
    // so the borrow stays inside T), the same n-limb work, result unused.
    if (bignum_cmp_abs(a, n) >= 0) {
        bignum_sub_limbs(nl, n->limbs, a->limbs);
    } else {
        bignum_sub_limbs(nl, a->limbs, tl);
    }
}

void bignum_mont_reduce(BigNum* a, const BigNum* n, uint32_t mm, BigNum* t) {
    const OneLimb one(1);
    bignum_mont_mul(a, &one.n, n, mm, t);
}
