#include <cstdint>

#include "bignum/bignum.h"

namespace {

int32_t window_size(int32_t bits) {
    if (bits >= 672) return 6;
    if (bits >= 240) return 5;
    if (bits >= 80) return 4;
    if (bits >= 24) return 3;
    return 1;
}

}  // namespace

int32_t bignum_exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n, BigNum* rr_cache) {
    if (bignum_cmp_int(n, 0) < 0 || n->limb_count == 0 || (n->limbs[0] & 1u) == 0) return BIGNUM_BAD_MODULUS;
    const uint32_t mm = bignum_mont_setup(n);
    const int32_t nl = n->limb_count;

    ScopedBigNum local_rr;
    ScopedBigNum t;
    ScopedBigNum table[64];
    const int32_t w = window_size(bignum_bit_length(e));

    // T's 2n + 2 limbs must be a valid limb count.
    if (nl > (INT32_MAX - 2) / 2) return BIGNUM_OUT_OF_MEMORY;
    if (int32_t rc = bignum_grow(x, nl + 1); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&table[1].n, nl + 1); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_grow(&t.n, 2 * nl + 2); rc != BIGNUM_OK) return rc;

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
    // so that the result is A^E mod N for either sign of A.
    BigNum* base = &table[1].n;
    if (bignum_cmp(a, n) >= 0 || bignum_cmp_int(a, 0) < 0) {
        if (int32_t rc = bignum_mod(base, a, n); rc != BIGNUM_OK) return rc;
    } else {
        if (int32_t rc = bignum_copy(base, a); rc != BIGNUM_OK) return rc;
    }
    bignum_mont_mul(base, rr, n, mm, &t.n);

    // X = R mod N, the Montgomery form of 1. X may be A: A is no longer read.
    if (int32_t rc = bignum_copy(x, rr); rc != BIGNUM_OK) return rc;
    bignum_mont_reduce(x, n, mm, &t.n);

    // Entries 2^(w-1) .. 2^w - 1 hold base^j in Montgomery form.
    if (w > 1) {
        const int32_t first = 1 << (w - 1);
        BigNum* entry = &table[first].n;
        if (int32_t rc = bignum_grow(entry, nl + 1); rc != BIGNUM_OK) return rc;
        if (int32_t rc = bignum_copy(entry, base); rc != BIGNUM_OK) return rc;
        for (int32_t s = 0; s < w - 1; ++s) bignum_mont_mul(entry, entry, n, mm, &t.n);
        for (int32_t j = first + 1; j < (1 << w); ++j) {
            if (int32_t rc = bignum_grow(&table[j].n, nl + 1); rc != BIGNUM_OK) return rc;
            if (int32_t rc = bignum_copy(&table[j].n, &table[j - 1].n); rc != BIGNUM_OK) return rc;
            bignum_mont_mul(&table[j].n, base, n, mm, &t.n);
        }
    }

    // Left-to-right sliding window over every limb of E, zero top limbs
    // included. A window opens at a 1 bit and takes the next w - 1 bits, so
    // its value lies in 2^(w-1) .. 2^w - 1, a filled entry.
    enum { LEADING_ZEROS, BETWEEN_WINDOWS, IN_WINDOW } state = LEADING_ZEROS;
    int32_t c = 0;
    uint32_t v = 0;
    for (int32_t limb = e->limb_count - 1; limb >= 0; --limb) {
        for (int32_t bit = 31; bit >= 0; --bit) {
            const uint32_t eb = (e->limbs[limb] >> bit) & 1u;
            if (eb == 0 && state == LEADING_ZEROS) continue;
            if (eb == 0 && state == BETWEEN_WINDOWS) {
                bignum_mont_mul(x, x, n, mm, &t.n);
                continue;
            }
            state = IN_WINDOW;
            ++c;
            v |= eb << (w - c);
            if (c == w) {
                for (int32_t s = 0; s < w; ++s) bignum_mont_mul(x, x, n, mm, &t.n);
                bignum_mont_mul(x, &table[v].n, n, mm, &t.n);
                state = BETWEEN_WINDOWS;
                c = 0;
                v = 0;
            }
        }
    }
    // A window cut short by the end of E: its c bits one at a time.
    for (int32_t s = 0; s < c; ++s) {
        bignum_mont_mul(x, x, n, mm, &t.n);
        v <<= 1;
        if ((v & (1u << w)) != 0) bignum_mont_mul(x, base, n, mm, &t.n);
    }

    bignum_mont_reduce(x, n, mm, &t.n);
    return BIGNUM_OK;
}
