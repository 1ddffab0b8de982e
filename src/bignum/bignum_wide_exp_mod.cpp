// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "bignum/bignum_x86.h"
#include "platform/platform.h"

#if STATICHEX_BIGNUM_WIDE

namespace bignum_wide {

namespace {

using bignum_detail::bad_modulus;
using bignum_detail::scan_exponent;
using bignum_detail::window_size;

// select_entry, in vector registers where the processor has them: AVX2
// reads a 48-digit entry in 12 loads (bignum_x86.h). The same reads of
// every digit of every entry on each kernel.
void select_entry(Digit* out, const Digit* table, uint32_t count, size_t stride, size_t digits,
                  uint32_t index) {
#if STATICHEX_BIGNUM_X86_SIMD
    bignum_x86::select_entry_with(bignum_x86::wide_selection_kernel(), out, table, count, stride,
                                  digits, index);
#else
    bignum_detail::select_entry(out, table, count, stride, digits, index);
#endif
}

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
    const int32_t w = window_size(32 * static_cast<int64_t>(e->limb_count));
    // Entry v of the table is base^v in Montgomery form, entry 0 R mod N.
    const uint32_t entries = 1u << w;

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
    if (!block.allocate(kd * (6 + static_cast<size_t>(entries)))) return BIGNUM_OUT_OF_MEMORY;
    Digit* nd = block.at(0);
    Digit* xd = block.at(kd);
    Digit* rr = block.at(2 * kd);
    Digit* scratch = block.at(3 * kd);  // 2k digits, the squaring's
    Digit* selected = block.at(5 * kd);
    Digit* table = block.at(6 * kd);
    auto entry = [&](uint32_t v) { return table + kd * v; };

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

    // Entry 1 = the base in Montgomery form; entry 0 = R mod N, the
    // Montgomery form of 1 (RR64 times the digit array 1).
    Digit* base_m = entry(1);
    mont_mul(base_m, base_m, rr, nd, mm, k, scratch);
    Digit* one_m = entry(0);
    one_m[0] = 1;
    mont_mul(one_m, one_m, rr, nd, mm, k, scratch);
    // An even entry is the square of its half, an odd one the entry below
    // times the base: half of the table's products become squarings.
    for (uint32_t j = 2; j < entries; ++j) {
        if (j % 2 == 0) {
            mont_sqr(entry(j), entry(j / 2), nd, mm, k, scratch);
        } else {
            mont_mul(entry(j), entry(j - 1), base_m, nd, mm, k, scratch);
        }
    }

    scan_exponent(
        e, w, [&](uint32_t v) { select_entry(xd, table, entries, kd, kd, v); },
        [&] { mont_sqr(xd, xd, nd, mm, k, scratch); },
        [&](uint32_t v) {
            select_entry(selected, table, entries, kd, kd, v);
            mont_mul(xd, xd, selected, nd, mm, k, scratch);
        });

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

    // X, the digit array 1, the selected entry and the squaring's 2k
    // digits of scratch. X, the selection and the scratch show the
    // exponent's bits; the block is wiped.
    const size_t kd = static_cast<size_t>(k);
    DigitBlock block;
    if (!block.allocate(5 * kd)) return BIGNUM_OUT_OF_MEMORY;
    Digit* xd = block.at(0);
    Digit* one = block.at(kd);
    Digit* selected = block.at(2 * kd);
    Digit* scratch = block.at(3 * kd);
    const Digit* nd = comb->modulus;
    const uint32_t count = 1u << comb->rows;
    auto table = [&](int32_t t) { return comb->entries + kd * count * static_cast<size_t>(t); };

    bignum_detail::scan_comb(
        comb, e, [&](uint32_t j) { select_entry(xd, table(0), count, kd, kd, j); },
        [&] { mont_sqr(xd, xd, nd, comb->mm, k, scratch); },
        [&](int32_t t, uint32_t j) {
            select_entry(selected, table(t), count, kd, kd, j);
            mont_mul(xd, xd, selected, nd, comb->mm, k, scratch);
        });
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
