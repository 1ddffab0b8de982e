// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"

int32_t bignum_exp_mod_comb(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                            const BigNumComb* comb) {
#if STATICHEX_BIGNUM_IFMA
    if (bignum_ifma::usable()) return bignum_ifma::exp_mod_comb_ifma(x, a, e, n, comb);
#endif
#if STATICHEX_BIGNUM_WIDE
    return bignum_wide::exp_mod_comb_wide(x, a, e, n, comb);
#else
    return bignum_detail::exp_mod_comb_narrow(x, a, e, n, comb);
#endif
}

const char* bignum_detail::exp_mod_path_name() {
#if STATICHEX_BIGNUM_IFMA
    if (bignum_ifma::usable()) return "IFMA, 52-bit digits in AVX-512 registers";
#endif
    return STATICHEX_BIGNUM_WIDE ? "portable, 64-bit digits" : "portable, 32-bit limbs";
}

namespace {

// The first `limbs` limbs of x = the k-digit array d (2k limbs), the rest of
// x's limbs zero.
void store_digits(BigNum* x, const uint64_t* d, int32_t limbs) {
    for (int32_t l = 0; l < x->limb_count; ++l) {
        x->limbs[l] = l < limbs ? static_cast<uint32_t>(d[l / 2] >> (32 * (l % 2))) : 0;
    }
}

}  // namespace

int32_t bignum_detail::exp_mod_comb_narrow(BigNum* x, const BigNum* a, const BigNum* e,
                                           const BigNum* n, const BigNumComb* comb) {
    if (!comb_applies(comb, a, e, n)) return exp_mod_narrow(x, a, e, n, nullptr);
    const int32_t limbs = 2 * comb->digits;
    // N's own limb count may include zero top limbs; the products run on
    // exactly the table's, so that R is the table's.
    ScopedBigNum modulus, entry, t;
    if (int32_t rc = bignum_grow(x, n->limb_count + 1); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&modulus.n, limbs); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&entry.n, limbs); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&t.n, 2 * limbs + 2); rc != BIGNUM_OK) return rc;
    store_digits(&modulus.n, comb->modulus, limbs);
    // -N^-1 mod 2^64 is -N^-1 mod 2^32 in its low half.
    const auto mm = static_cast<uint32_t>(comb->mm);
    const size_t stride = static_cast<size_t>(comb->digits);

    // entry holds a copy of the entry a column names, X its running product:
    // both are wiped with their numbers, since they show the exponent's bits.
    scan_comb(
        comb, e, [&](uint32_t j) { store_digits(x, comb->entries + stride * j, limbs); },
        [&] { bignum_mont_mul(x, x, &modulus.n, mm, &t.n); },
        [&](uint32_t j) {
            store_digits(&entry.n, comb->entries + stride * j, limbs);
            bignum_mont_mul(x, &entry.n, &modulus.n, mm, &t.n);
        });
    bignum_mont_reduce(x, &modulus.n, mm, &t.n);
    x->sign = 1;
    return BIGNUM_OK;
}
