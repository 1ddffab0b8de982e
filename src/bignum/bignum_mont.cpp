// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_x86.h"

using bignum_detail::OneLimb;

uint32_t bignum_mont_setup(const BigNum* n) {
    const uint32_t m0 = n->limbs[0];
    // For odd m0 this is m0^-1 mod 2^4 (m0*x == 1 mod 16 for each odd residue).
    uint32_t x = m0 + (((m0 + 2u) & 4u) << 1);
    // Newton: if m0*x == 1 mod 2^k then m0*x*(2 - m0*x) == 1 mod 2^(2k).
    for (int step = 0; step < 3; ++step) x *= 2u - m0 * x;
    return 0u - x;
}

namespace {

// out = low half of x*y + d + c, returning the high half: at most
// (2^32 - 1)^2 + 2(2^32 - 1) = 2^64 - 1, so the sum fits 64 bits. The carry
// stays a 32-bit value, which a 32-bit target adds with one add and one adc.
inline uint32_t mac(uint32_t x, uint32_t y, uint32_t d, uint32_t& out, uint32_t c) {
    const uint64_t t = static_cast<uint64_t>(x) * y + d + c;
    out = static_cast<uint32_t>(t);
    return static_cast<uint32_t>(t >> 32);
}

// The portable loop: the path of every target without the vector kernels,
// and the reference they are tested against.
void mont_mul_loop(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t) {
    const int32_t nl = n->limb_count;
    uint32_t* w = t->limbs;  // W in limbs 0 .. nl + 1, r - N in nl + 2 .. 2nl + 1
    for (int32_t k = 0; k < nl + 2; ++k) w[k] = 0;
    const int32_t m = b->limb_count < nl ? b->limb_count : nl;
    const uint32_t* bl = b->limbs;
    const uint32_t* nn = n->limbs;
    // Invariant before step i, with U the digits u1 so far: W = (A[0..i-1]*B
    // + U*N) / 2^(32i) < B + N < 2N, since A[0..i-1] and U are below 2^(32i).
    // W + u0*B stays below 2^(32(n+2)); u1 = (W + u0*B)[0] * mm makes the
    // lowest limb of W + u0*B + u1*N zero, so it divides exactly by 2^32.
    // Every loop runs its full length whatever the values: no carry ripple
    // that stops early.
    for (int32_t i = 0; i < nl; ++i) {
        const uint32_t u0 = a->limbs[i];
        uint32_t c = 0;
#pragma GCC unroll 8
        for (int32_t j = 0; j < m; ++j) c = mac(bl[j], u0, w[j], w[j], c);
        for (int32_t j = m; j <= nl; ++j) {
            const uint64_t s = static_cast<uint64_t>(w[j]) + c;
            w[j] = static_cast<uint32_t>(s);
            c = static_cast<uint32_t>(s >> 32);
        }
        w[nl + 1] += c;
        const uint32_t u1 = w[0] * mm;
        uint32_t low = 0;
        c = mac(nn[0], u1, w[0], low, 0);
#pragma GCC unroll 8
        for (int32_t j = 1; j < nl; ++j) c = mac(nn[j], u1, w[j], w[j - 1], c);
        const uint64_t s = static_cast<uint64_t>(w[nl]) + c;
        w[nl - 1] = static_cast<uint32_t>(s);
        w[nl] = w[nl + 1] + static_cast<uint32_t>(s >> 32);
        w[nl + 1] = 0;
    }
    // W < 2N, so W[nl] is 0 or 1 and one subtraction of N brings it below
    // N: W - N is formed in any case, and a mask keeps it when W[nl] is set
    // or the subtraction did not borrow.
    uint32_t* diff = w + nl + 2;
    uint64_t borrow = 0;
    for (int32_t j = 0; j < nl; ++j) {
        const uint64_t d = static_cast<uint64_t>(w[j]) - nn[j] - borrow;
        diff[j] = static_cast<uint32_t>(d);
        borrow = (d >> 32) & 1;
    }
    const auto take = static_cast<uint32_t>(
        bignum_detail::value_barrier(0 - static_cast<uint64_t>(w[nl] | (borrow ^ 1))));
    for (int32_t j = 0; j < nl; ++j) a->limbs[j] = (diff[j] & take) | (w[j] & ~take);
    a->limbs[nl] = 0;
}

}  // namespace

void bignum_mont_mul(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm, BigNum* t) {
#if STATICHEX_BIGNUM_X86_SIMD
    if (bignum_x86::mont_mul(bignum_x86::current_kernel(), a, b, n, mm, t)) return;
#endif
    mont_mul_loop(a, b, n, mm, t);
}

int32_t bignum_detail::mont_mul_scratch_limbs(int32_t nl) {
#if STATICHEX_BIGNUM_X86_SIMD
    return bignum_x86::scratch_limbs(nl);
#else
    return 2 * nl + 2;
#endif
}

#if STATICHEX_BIGNUM_X86_SIMD
void bignum_x86::mont_mul_portable(BigNum* a, const BigNum* b, const BigNum* n, uint32_t mm,
                                   BigNum* t) {
    mont_mul_loop(a, b, n, mm, t);
}
#endif

void bignum_mont_reduce(BigNum* a, const BigNum* n, uint32_t mm, BigNum* t) {
    const OneLimb one(1);
    bignum_mont_mul(a, &one.n, n, mm, t);
}
