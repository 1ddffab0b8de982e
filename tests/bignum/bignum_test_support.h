// SPDX-License-Identifier: MIT
// Small helpers for the bignum tests: building numbers from limb lists or
// hexadecimal text and reading them back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "support/group3072.h"

// Gives x exactly the listed limbs (least significant first) and the sign,
// whatever it held before.
inline void set_limbs(BigNum* x, const std::vector<uint32_t>& limbs, int32_t sign = 1) {
    bignum_free(x);
    ASSERT_EQ(bignum_grow(x, static_cast<int32_t>(limbs.size())), BIGNUM_OK);
    for (size_t k = 0; k < limbs.size(); ++k) x->limbs[k] = limbs[k];
    x->sign = sign;
}

inline std::vector<uint32_t> limbs_of(const BigNum& x) {
    return std::vector<uint32_t>(x.limbs, x.limbs + x.limb_count);
}

// The limbs up to the highest non-zero one: the value's magnitude.
inline std::vector<uint32_t> magnitude_of(const BigNum& x) {
    std::vector<uint32_t> v = limbs_of(x);
    while (!v.empty() && v.back() == 0) v.pop_back();
    return v;
}

// x = the unsigned value of the hexadecimal digits in hex.
inline void set_hex(BigNum* x, std::string_view hex) {
    const std::vector<uint8_t> bytes = bytes_of_hex(hex);
    ASSERT_EQ(bignum_from_bytes(x, bytes.data(), static_cast<int32_t>(bytes.size())), BIGNUM_OK);
}
