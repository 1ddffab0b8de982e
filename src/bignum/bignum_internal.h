// Helpers shared by the bignum sources; not part of the subsystem's interface.
#pragma once

#include <cstdint>

#include "bignum/bignum.h"

namespace bignum_detail {

// Full scan: index of the highest non-zero limb, or -1 for zero and for the
// empty number. Index 0 is tested like every other.
inline int32_t top_index_full(const BigNum* x) {
    int32_t i = x->limb_count - 1;
    while (i >= 0 && x->limbs[i] == 0) --i;
    return i;
}

// Short scan: as the full scan, but index 0 is never tested, so a number
// with at least one limb yields at least 0; the empty number yields -1.
inline int32_t top_index_short(const BigNum* x) {
    int32_t i = x->limb_count - 1;
    while (i > 0 && x->limbs[i] == 0) --i;
    return i;
}

// The number of significant bits of |x| in 64 bits: up to 32 * INT32_MAX,
// which int32_t cannot hold once x has more than 2^26 limbs.
inline int64_t bit_length64(const BigNum* x) {
    const int32_t i = top_index_short(x);
    if (i < 0) return 0;
    int32_t j = 31;
    while (j >= 0 && ((x->limbs[i] >> j) & 1u) == 0) --j;
    return 32 * static_cast<int64_t>(i) + j + 1;
}

// A read-only one-limb number holding the magnitude of z with z's sign (+1
// for 0). The limb lives in the object, so the constant must not be copied
// or moved while an operation reads it; it is never grown or freed.
struct OneLimb {
    uint32_t limb;
    BigNum n;
    explicit OneLimb(int32_t z)
        : limb(z < 0 ? static_cast<uint32_t>(0u - static_cast<uint32_t>(z)) : static_cast<uint32_t>(z)),
          n{z < 0 ? -1 : 1, 1, &limb} {}
    // An unsigned digit, sign +1 (the division's quotient digits).
    static OneLimb digit(uint32_t q) {
        return OneLimb(q, 0);
    }
    OneLimb(const OneLimb&) = delete;
    OneLimb& operator=(const OneLimb&) = delete;

private:
    OneLimb(uint32_t q, int) : limb(q), n{1, 1, &limb} {}
};

}  // namespace bignum_detail
