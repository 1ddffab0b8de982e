// SPDX-License-Identifier: MIT
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

int32_t bignum_shift_left(BigNum* x, int32_t count) {
    if (count <= 0) return BIGNUM_OK;
    const int32_t m = count / 32;
    const int32_t b = count % 32;
    // 64-bit: a bit length near 2^36 plus a count near 2^31 must not wrap.
    const int64_t needed = bignum_detail::bit_length64(x) + count;
    if (static_cast<int64_t>(x->limb_count) * 32 < needed) {
        const int64_t limbs = (needed + 31) / 32;
        if (limbs > INT32_MAX) return BIGNUM_OUT_OF_MEMORY;
        if (int32_t rc = bignum_grow(x, static_cast<int32_t>(limbs)); rc != BIGNUM_OK) return rc;
    }
    // The array now holds the shifted value, so whole-limb moves lose only
    // zero limbs off the top and m never exceeds the limb count.
    uint32_t* l = x->limbs;
    if (m > 0) {
        for (int32_t k = x->limb_count - 1; k >= m; --k) l[k] = l[k - m];
        for (int32_t k = m - 1; k >= 0; --k) l[k] = 0;
    }
    if (b > 0) {
        uint32_t r = 0;
        for (int32_t k = m; k < x->limb_count; ++k) {
            const uint32_t old = l[k];
            l[k] = (old << b) | r;
            r = old >> (32 - b);
        }
    }
    return BIGNUM_OK;
}

int32_t bignum_shift_right(BigNum* x, int32_t count) {
    if (count <= 0) return BIGNUM_OK;
    const int32_t m = count / 32;
    const int32_t b = count % 32;
    uint32_t* l = x->limbs;
    if (m > 0) {
        int32_t k = 0;
        for (; k < x->limb_count - m; ++k) l[k] = l[k + m];
        for (; k < x->limb_count; ++k) l[k] = 0;
    }
    if (b > 0) {
        uint32_t r = 0;
        for (int32_t k = x->limb_count - 1; k >= 0; --k) {
            const uint32_t old = l[k];
            l[k] = (old >> b) | r;
            r = old << (32 - b);
        }
    }
    return BIGNUM_OK;
}
