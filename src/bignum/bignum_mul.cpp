// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <utility>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"

using bignum_detail::top_index_full;

namespace {

// One step of the multiply-accumulate: d[k] + s[k]*b + c
// <= (2^32-1) + (2^32-1)^2 + (2^32-1) = 2^64 - 1, so the sum never overflows
// 64 bits; its low half is the new limb and its high half the next carry.
// This is the arithmetic of the two 32-bit carry tests (low half plus carry,
// plus limb) done in one 64-bit sum, which keeps the carry chain to one
// addition and one shift per limb.
inline uint32_t mac(uint32_t s, uint32_t b, uint32_t& d, uint32_t c) {
    const uint64_t t = static_cast<uint64_t>(s) * b + d + c;
    d = static_cast<uint32_t>(t);
    return static_cast<uint32_t>(t >> 32);
}

template <size_t... K>
inline uint32_t mac_block(const uint32_t* s, uint32_t* d, uint32_t b, uint32_t c,
                          std::index_sequence<K...>) {
    ((c = mac(s[K], b, d[K], c)), ...);
    return c;
}

}  // namespace

void bignum_mul_add_limbs(int32_t n, const uint32_t* s, uint32_t* d, uint32_t b) {
    uint32_t c = 0;
    for (; n >= 16; n -= 16, s += 16, d += 16)
        c = mac_block(s, d, b, c, std::make_index_sequence<16>{});
    if (n >= 8) {
        c = mac_block(s, d, b, c, std::make_index_sequence<8>{});
        n -= 8;
        s += 8;
        d += 8;
    }
    for (; n > 0; --n, ++s, ++d) c = mac(*s, b, *d, c);
    // d[n] is always written; the ripple ends within the room the caller sized.
    do {
        *d += c;
        c = *d < c ? 1u : 0u;
        ++d;
    } while (c != 0);
}

namespace {

// x = x * b for b of one significant limb, in place: each limb is read before
// it is written, so x needs no copy. The division's trial products take this
// road once per quotient digit.
int32_t mul_in_place_by_limb(BigNum* x, const BigNum* b) {
    const int32_t i = top_index_full(x);
    if (static_cast<int64_t>(i) + 2 > INT32_MAX) return BIGNUM_OUT_OF_MEMORY;
    if (int32_t rc = bignum_grow(x, i + 2); rc != BIGNUM_OK) return rc;
    const uint32_t m = b->limbs[0];
    uint32_t c = 0;
    for (int32_t k = 0; k <= i; ++k) {
        const uint64_t t = static_cast<uint64_t>(x->limbs[k]) * m + c;
        x->limbs[k] = static_cast<uint32_t>(t);
        c = static_cast<uint32_t>(t >> 32);
    }
    x->limbs[i + 1] = c;
    x->sign = x->sign * b->sign;
    return BIGNUM_OK;
}

}  // namespace

int32_t bignum_mul(BigNum* x, const BigNum* a, const BigNum* b) {
    if (x == a && x != b && top_index_full(b) == 0) return mul_in_place_by_limb(x, b);
    ScopedBigNum copy_of_a;
    ScopedBigNum copy_of_b;
    if (x == a) {
        if (int32_t rc = bignum_copy(&copy_of_a.n, a); rc != BIGNUM_OK) return rc;
        a = &copy_of_a.n;
    }
    if (x == b) {
        if (int32_t rc = bignum_copy(&copy_of_b.n, b); rc != BIGNUM_OK) return rc;
        b = &copy_of_b.n;
    }
    const int32_t i = top_index_full(a);
    const int32_t j = top_index_full(b);
    // |A| < 2^(32(i+1)) and |B| < 2^(32(j+1)): i + j + 2 limbs hold the
    // product, so no partial sum's carry passes the top.
    const int64_t limbs = static_cast<int64_t>(i) + j + 2;
    if (limbs > INT32_MAX) return BIGNUM_OUT_OF_MEMORY;
    if (int32_t rc = bignum_grow(x, static_cast<int32_t>(limbs)); rc != BIGNUM_OK) return rc;
    if (int32_t rc = bignum_set_int(x, 0); rc != BIGNUM_OK) return rc;
    for (int32_t k = j; k >= 0; --k)
        bignum_mul_add_limbs(i + 1, a->limbs, x->limbs + k, b->limbs[k]);
    x->sign = a->sign * b->sign;
    return BIGNUM_OK;
}
