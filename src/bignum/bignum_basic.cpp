// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "platform/platform.h"

using bignum_detail::top_index_short;

// Manages the limb arrays that the arithmetic works on and loads them from integers and byte
// strings. Growth is the one step here that allocates; copying and the loaders call it first, then
// clear and fill the limbs in place. Because growth leaves a large enough array alone, old limbs
// survive it and each writer zeroes them itself. A number must be initialised before its first
// use, since growth and release read its old count and pointer.
void bignum_init(BigNum* x) {
    if (x == nullptr) return;
    x->sign = 1;
    x->limb_count = 0;
    x->limbs = nullptr;
}

void bignum_free(BigNum* x) {
    if (x == nullptr) return;
    if (x->limbs != nullptr) {
        secure_wipe(x->limbs, static_cast<size_t>(x->limb_count) * sizeof(uint32_t));
        platform_release(x->limbs);
    }
    // With the pointer back to null, a second free finds nothing to release.
    bignum_init(x);
}

int32_t bignum_grow(BigNum* x, int32_t n) {
    // Past this test n exceeds limb_count and is therefore positive, which the casts to size_t
    // rely on.
    if (x->limb_count >= n) return BIGNUM_OK;
    // On a 32-bit target n limbs may not be expressible as a byte count.
    if (static_cast<size_t>(n) > SIZE_MAX / sizeof(uint32_t)) return BIGNUM_OUT_OF_MEMORY;
    auto* limbs = static_cast<uint32_t*>(platform_alloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (limbs == nullptr) return BIGNUM_OUT_OF_MEMORY;
    for (int32_t k = 0; k < n; ++k) limbs[k] = 0;
    if (x->limbs != nullptr) {
        for (int32_t k = 0; k < x->limb_count; ++k) limbs[k] = x->limbs[k];
        secure_wipe(x->limbs, static_cast<size_t>(x->limb_count) * sizeof(uint32_t));
        platform_release(x->limbs);
    }
    // The fields change only once the new array is complete, so a failed allocation leaves x as it
    // was.
    x->limb_count = n;
    x->limbs = limbs;
    return BIGNUM_OK;
}

int32_t bignum_copy(BigNum* x, const BigNum* y) {
    if (x == y) return BIGNUM_OK;
    const int32_t c = top_index_short(y) + 1;
    x->sign = y->sign;
    if (int32_t rc = bignum_grow(x, c); rc != BIGNUM_OK) return rc;
    // A larger x keeps its limbs: copying {7} into four limbs must give {7, 0, 0, 0}.
    for (int32_t k = 0; k < x->limb_count; ++k) x->limbs[k] = 0;
    for (int32_t k = 0; k < c; ++k) x->limbs[k] = y->limbs[k];
    return BIGNUM_OK;
}

int32_t bignum_set_int(BigNum* x, int32_t z) {
    if (int32_t rc = bignum_grow(x, 1); rc != BIGNUM_OK) return rc;
    for (int32_t k = 0; k < x->limb_count; ++k) x->limbs[k] = 0;
    // Negating in unsigned arithmetic gives 0x80000000 for the most negative z.
    x->limbs[0] = z < 0 ? 0u - static_cast<uint32_t>(z) : static_cast<uint32_t>(z);
    x->sign = z < 0 ? -1 : 1;
    return BIGNUM_OK;
}

int32_t bignum_from_bytes(BigNum* x, const uint8_t* buf, int32_t len) {
    int32_t i = 0;
    while (i < len && buf[i] == 0) ++i;
    // In 64 bits: len near INT32_MAX must not overflow on the way to the limb count.
    const auto limbs = static_cast<int32_t>((static_cast<int64_t>(len) - i + 3) / 4);
    // Must precede bignum_set_int, which guarantees just one limb. The bytes 00 01 02 03 04 05
    // give i = 1 and two limbs, 0x02030405 and 0x00000001; all-zero input asks for none here.
    if (int32_t rc = bignum_grow(x, limbs); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_set_int(x, 0); rc != BIGNUM_OK) return rc;
    for (int32_t j = 0; len - 1 - j >= i; ++j) {
        x->limbs[j / 4] |= static_cast<uint32_t>(buf[len - 1 - j]) << (8 * (j % 4));
    }
    return BIGNUM_OK;
}

int32_t bignum_from_bytes_fixed(BigNum* x, const uint8_t* buf, int32_t len) {
    const int32_t count = len > 0 ? static_cast<int32_t>((static_cast<int64_t>(len) + 3) / 4) : 1;
    // A larger x would keep its limb count; the fixed count needs a new array.
    if (x->limb_count != count) {
        BigNum fresh;
        bignum_init(&fresh);
        // Allocating before x is freed keeps x intact on failure; afterwards x owns the array, so
        // fresh is not freed.
        if (int32_t rc = bignum_grow(&fresh, count); rc != BIGNUM_OK) return rc;
        bignum_free(x);
        *x = fresh;
    }
    // A reused array still holds old limbs, and the bytes are ORed in.
    for (int32_t k = 0; k < count; ++k) x->limbs[k] = 0;
    for (int32_t j = 0; j < len; ++j) {
        x->limbs[j / 4] |= static_cast<uint32_t>(buf[len - 1 - j]) << (8 * (j % 4));
    }
    x->sign = 1;
    return BIGNUM_OK;
}

int32_t bignum_bit_length(const BigNum* x) {
    const int64_t bits = bignum_detail::bit_length64(x);
    return bits > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bits);
}
