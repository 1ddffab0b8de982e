// SPDX-License-Identifier: MIT
#include <cstring>

#include "srp/srp.h"

int32_t bignum_byte_size(const BigNum* x) {
    // In 64 bits: a saturated bit length of INT32_MAX plus 7 must not wrap.
    return static_cast<int32_t>((static_cast<int64_t>(bignum_bit_length(x)) + 7) / 8);
}

int32_t bignum_to_bytes(const BigNum* x, uint8_t* buffer, int32_t length) {
    const int32_t n = bignum_byte_size(x);
    if (length < n) return n;
    if (length > 0) std::memset(buffer, 0, static_cast<size_t>(length));
    // n <= 4 * limb_count, since n counts significant bytes of the limbs.
    for (int32_t j = 0; j < n; ++j) {
        buffer[length - 1 - j] = static_cast<uint8_t>(x->limbs[j / 4] >> (8 * (j % 4)));
    }
    return n;
}

int32_t bignum_to_bytestring(const BigNum* x, ByteString* string) {
    const int32_t n = bignum_byte_size(x);
    if (bytestring_resize(string, n) < 0) return -1;
    (void)bignum_to_bytes(x, string->data, n);
    return 0;
}

int32_t bignum_to_bytestring_fixed(const BigNum* x, ByteString* string, int32_t length) {
    // A number that does not fit would leave the string's old bytes behind a
    // successful result; refuse it before anything changes.
    if (length < 0 || bignum_byte_size(x) > length) return -1;
    if (bytestring_resize(string, length) < 0) return -1;
    (void)bignum_to_bytes(x, string->data, length);
    return 0;
}
