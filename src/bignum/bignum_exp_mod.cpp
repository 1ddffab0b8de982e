// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"

using bignum_detail::scan_exponent;
using bignum_detail::window_size;

int32_t bignum_exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                       BigNum* rr_cache) {
#if STATICHEX_BIGNUM_IFMA
    if (bignum_ifma::usable()) return bignum_ifma::exp_mod_ifma(x, a, e, n, rr_cache);
#endif
#if STATICHEX_BIGNUM_WIDE
    return bignum_wide::exp_mod_wide(x, a, e, n, rr_cache);
#else
    return bignum_detail::exp_mod_narrow(x, a, e, n, rr_cache);
#endif
}

int32_t bignum_detail::exp_mod_narrow(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                                      BigNum* rr_cache) {
    if (bad_modulus(n)) return BIGNUM_BAD_MODULUS;
    const uint32_t mm = bignum_mont_setup(n);
    const int32_t nl = n->limb_count;

    ScopedBigNum local_rr;
    ScopedBigNum t;
    ScopedBigNum selected;
    ScopedBigNum table[64];
    const int32_t w = window_size(32 * static_cast<int64_t>(e->limb_count));
    const int32_t entries = 1 << w;

    // T's 2n + 2 limbs must be a valid limb count.
    if (nl > (INT32_MAX - 2) / 2) return BIGNUM_OUT_OF_MEMORY;
    if (int32_t rc = bignum_grow(x, nl + 1); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&t.n, bignum_detail::mont_mul_scratch_limbs(nl)); rc != BIGNUM_OK)
        return rc;
    if (int32_t rc = bignum_grow(&selected.n, nl + 1); rc != BIGNUM_OK) return rc;
    for (int32_t j = 0; j < entries; ++j) {
        if (int32_t rc = bignum_grow(&table[j].n, nl + 1); rc != BIGNUM_OK) return rc;
    }

    // R^2 mod N, R = 2^(32n): from the cache as it stands, or computed and
    // then handed over to an empty cache, which from then on owns the limbs.
    const BigNum* rr = &local_rr.n;
    if (rr_cache != nullptr && rr_cache->limb_count > 0) {
        rr = rr_cache;
    } else {
        if (static_cast<int64_t>(nl) * 64 > INT32_MAX) return BIGNUM_OUT_OF_MEMORY;
        if (int32_t rc = bignum_set_int(&local_rr.n, 1); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_shift_left(&local_rr.n, 64 * nl); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_mod(&local_rr.n, &local_rr.n, n); rc != BIGNUM_OK) return rc;
        if (rr_cache != nullptr) {
            *rr_cache = local_rr.n;
            bignum_init(&local_rr.n);
            rr = rr_cache;
        }
    }

    // The base, below N. A negative base is reduced to its residue in 0..N-1,
    // so that the result is A^E mod N for either sign of A. A is read only
    // here, so x may be A.
    BigNum* base = &table[1].n;
    if (bignum_cmp(a, n) >= 0 || bignum_cmp_int(a, 0) < 0) {
        if (int32_t rc = bignum_mod(base, a, n); rc != BIGNUM_OK) return rc;
    } else {
        if (int32_t rc = bignum_copy(base, a); rc != BIGNUM_OK) return rc;
    }
    bignum_mont_mul(base, rr, n, mm, &t.n);

    // Entry 0 = R mod N, the Montgomery form of 1; entry j = base^j in
    // Montgomery form, every entry in nl + 1 limbs.
    if (int32_t rc = bignum_copy(&table[0].n, rr); rc != BIGNUM_OK) return rc;
    bignum_mont_reduce(&table[0].n, n, mm, &t.n);
    for (int32_t j = 2; j < entries; ++j) {
        if (int32_t rc = bignum_copy(&table[j].n, &table[j - 1].n); rc != BIGNUM_OK) return rc;
        bignum_mont_mul(&table[j].n, base, n, mm, &t.n);
    }

    // Each window's entry comes through a masked read of all of them.
    auto select = [&](BigNum* into, uint32_t v) {
        BIGNUM_CT_RECORD('s', table, static_cast<uint64_t>(entries) * (nl + 1));
        for (int32_t l = 0; l <= nl; ++l) into->limbs[l] = 0;
        for (int32_t j = 0; j < entries; ++j) {
            const auto m =
                static_cast<uint32_t>(bignum_detail::mask_equal(static_cast<uint32_t>(j), v));
            for (int32_t l = 0; l <= nl; ++l) into->limbs[l] |= table[j].n.limbs[l] & m;
        }
    };
    for (int32_t l = nl + 1; l < x->limb_count; ++l) x->limbs[l] = 0;
    scan_exponent(
        e, w, [&](uint32_t v) { select(x, v); }, [&] { bignum_mont_mul(x, x, n, mm, &t.n); },
        [&](uint32_t v) {
            select(&selected.n, v);
            bignum_mont_mul(x, &selected.n, n, mm, &t.n);
        });

    bignum_mont_reduce(x, n, mm, &t.n);
    x->sign = 1;
    return BIGNUM_OK;
}
