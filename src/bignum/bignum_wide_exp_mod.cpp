// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "platform/platform.h"

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

namespace {

using bignum_detail::bad_modulus;
using bignum_detail::scan_exponent;
using bignum_detail::window_size;

// v = 2v mod n for v below n (k digits, scratch k digits), branch-free: 2v
// < 2n is the shifted digits and the bit shifted out of the top, so one
// conditional subtraction of n, the Montgomery kernels' last step, reduces it.
void mod_double(Digit* v, const Digit* n, int32_t k, Digit* scratch) {
    Digit carry = 0;
    for (int32_t j = 0; j < k; ++j) {
        const Digit top = v[j] >> 63;
        v[j] = (v[j] << 1) | carry;
        carry = top;
    }
    subtract_if_at_least(v, carry, n, k, scratch);
}

}  // namespace

void load(Digit* d, const BigNum* x, int32_t limbs, int32_t k) {
    const int32_t count = x->limb_count < limbs ? x->limb_count : limbs;
    for (int32_t j = 0; j < k; ++j) {
        const Digit lo = 2 * j < count ? x->limbs[2 * j] : 0;
        const Digit hi = 2 * j + 1 < count ? x->limbs[2 * j + 1] : 0;
        d[j] = lo | (hi << 32);
    }
}

void mont_pow2(Digit* v, uint64_t j, const Digit* n, Digit mm, int32_t k, Digit* scratch) {
    for (int32_t d = 0; d < k; ++d) v[d] = 0;
    int32_t top = k - 1;
    while (n[top] == 0) --top;
    int32_t bit = 63;
    while (((n[top] >> bit) & 1) == 0) --bit;
    const int64_t n_bits = 64 * static_cast<int64_t>(top) + bit + 1;
    if (n_bits == 1) return;  // n = 1: every residue is 0
    // 2^(n_bits - 1) < n, as n is odd and above 1.
    v[top] = Digit{1} << bit;
    for (int64_t d = n_bits - 1; d < 64 * static_cast<int64_t>(k); ++d)
        mod_double(v, n, k, scratch);

    int32_t shift = 0;
    while ((j >> shift) >= 64) ++shift;
    for (uint64_t d = 0; d < (j >> shift); ++d) mod_double(v, n, k, scratch);
    while (shift > 0) {
        --shift;
        mont_sqr(v, v, n, mm, k, scratch);
        if (((j >> shift) & 1) != 0) mod_double(v, n, k, scratch);
    }
}

int32_t exp_mod_wide(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                     BigNum* rr_cache) {
    if (bad_modulus(n)) return BIGNUM_BAD_MODULUS;
    const int32_t nl = n->limb_count;
    // The limits of the 32-bit path, so that both give the same results:
    // T's 2n + 2 limbs and R^2's 64n bits must be valid counts there.
    if (nl > (INT32_MAX - 2) / 2) return BIGNUM_OUT_OF_MEMORY;
    const bool cached = rr_cache != nullptr && rr_cache->limb_count > 0;
    if (!cached && static_cast<int64_t>(nl) * 64 > INT32_MAX) return BIGNUM_OUT_OF_MEMORY;

    const int32_t k = (nl + 1) / 2;
    const int32_t w = window_size(bignum_bit_length(e));
    // Table slot 0 holds entry 1 (the base), slots 1.. the entries 2^(w-1)
    // to 2^w - 1 that windows of w > 1 bits use.
    const int32_t first = w > 1 ? 1 << (w - 1) : 1;
    const int32_t slots = w > 1 ? 1 + first : 1;

    if (int32_t rc = bignum_grow(x, nl + 1); rc != BIGNUM_OK) return rc;
    // The base, below N. A negative base is reduced to its residue in 0..N-1,
    // so that the result is A^E mod N for either sign of A.
    ScopedBigNum reduced;
    const BigNum* base = a;
    if (bignum_cmp(a, n) >= 0 || bignum_cmp_int(a, 0) < 0) {
        if (int32_t rc = bignum_mod(&reduced.n, a, n); rc != BIGNUM_OK) return rc;
        base = &reduced.n;
    }

    const size_t kd = static_cast<size_t>(k);
    DigitBlock block;
    if (!block.allocate(kd * (5 + static_cast<size_t>(slots)))) return BIGNUM_OUT_OF_MEMORY;
    Digit* nd = block.at(0);
    Digit* xd = block.at(kd);
    Digit* rr = block.at(2 * kd);
    Digit* scratch = block.at(3 * kd);  // 2k digits, the squaring's
    Digit* table = block.at(5 * kd);
    auto entry = [&](uint32_t v) {
        return table + kd * (v == 1 ? 0 : v - static_cast<uint32_t>(first) + 1);
    };

    load(nd, n, nl, k);
    const Digit mm = mont_setup(nd[0]);
    // A base below N has no limbs above N's count that are not zero.
    load(entry(1), base, nl, k);

    // R^2 mod N for the caller's R = 2^(32n), RR32, and for this ladder's
    // R = 2^(64k), RR64 = RR32 * 2^(64(2k - n)) mod N: equal for an even
    // limb count, 64 doublings apart for an odd one.
    if (cached) {
        load(rr, rr_cache, nl, k);
    } else {
        mont_pow2(rr, 64 * static_cast<uint64_t>(nl - k), nd, mm, k, scratch);
        if (rr_cache != nullptr) {
            if (int32_t rc = bignum_grow(rr_cache, nl); rc != BIGNUM_OK) return rc;
            for (int32_t l = 0; l < nl; ++l) {
                rr_cache->limbs[l] = static_cast<uint32_t>(rr[l / 2] >> (32 * (l % 2)));
            }
        }
    }
    for (int32_t d = 0; d < 64 * (2 * k - nl); ++d) mod_double(rr, nd, k, scratch);

    // Entry 1 = the base in Montgomery form; X = R mod N, the Montgomery
    // form of 1 (RR64 times the digit array 1).
    Digit* base_m = entry(1);
    mont_mul(base_m, base_m, rr, nd, mm, k, scratch);
    xd[0] = 1;
    mont_mul(xd, xd, rr, nd, mm, k, scratch);

    if (w > 1) {
        Digit* e0 = entry(static_cast<uint32_t>(first));
        for (int32_t d = 0; d < k; ++d) e0[d] = base_m[d];
        for (int32_t s = 0; s < w - 1; ++s) mont_sqr(e0, e0, nd, mm, k, scratch);
        for (uint32_t j = static_cast<uint32_t>(first) + 1; j < (1u << w); ++j) {
            mont_mul(entry(j), entry(j - 1), base_m, nd, mm, k, scratch);
        }
    }

    scan_exponent(
        e, w, [&] { mont_sqr(xd, xd, nd, mm, k, scratch); },
        [&](uint32_t v) { mont_mul(xd, xd, entry(v), nd, mm, k, scratch); });

    // X = X * R^-1: the product with the digit array 1, in RR's place.
    rr[0] = 1;
    for (int32_t d = 1; d < k; ++d) rr[d] = 0;
    mont_mul(xd, xd, rr, nd, mm, k, scratch);

    for (int32_t l = 0; l < x->limb_count; ++l) {
        x->limbs[l] = l < nl ? static_cast<uint32_t>(xd[l / 2] >> (32 * (l % 2))) : 0;
    }
    x->sign = 1;
    return BIGNUM_OK;
}

int32_t exp_mod_comb_wide(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                          const BigNumComb* comb) {
    if (!bignum_detail::comb_applies(comb, a, e, n)) return exp_mod_wide(x, a, e, n, nullptr);
    const int32_t k = comb->digits;
    const int32_t limbs = 2 * k;
    if (int32_t rc = bignum_grow(x, n->limb_count + 1); rc != BIGNUM_OK) return rc;

    // X, the digit array 1 and the squaring's 2k digits of scratch. X and
    // the scratch show the exponent's bits; the block is wiped.
    const size_t kd = static_cast<size_t>(k);
    DigitBlock block;
    if (!block.allocate(4 * kd)) return BIGNUM_OUT_OF_MEMORY;
    Digit* xd = block.at(0);
    Digit* one = block.at(kd);
    Digit* scratch = block.at(2 * kd);
    const Digit* nd = comb->modulus;
    auto entry = [&](uint32_t j) { return comb->entries + kd * j; };

    bignum_detail::scan_comb(
        comb, e,
        [&](uint32_t j) {
            for (int32_t d = 0; d < k; ++d) xd[d] = entry(j)[d];
        },
        [&] { mont_sqr(xd, xd, nd, comb->mm, k, scratch); },
        [&](uint32_t j) { mont_mul(xd, xd, entry(j), nd, comb->mm, k, scratch); });
    one[0] = 1;
    mont_mul(xd, xd, one, nd, comb->mm, k, scratch);

    for (int32_t l = 0; l < x->limb_count; ++l) {
        x->limbs[l] = l < limbs ? static_cast<uint32_t>(xd[l / 2] >> (32 * (l % 2))) : 0;
    }
    x->sign = 1;
    return BIGNUM_OK;
}

}  // namespace bignum_wide

#endif
