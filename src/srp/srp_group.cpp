// SPDX-License-Identifier: MIT
#include "srp/srp.h"

namespace {

// Loads the group and salt into the context, checks them, and only then calls the method's
// accept_group. The values are stored before the size test and the optional group_check, so a
// refusal at either leaves the new ones in the context though the method has not accepted them.
bool is_byte_array(const uint8_t* bytes, int32_t length) {
    return length >= 0 && (bytes != nullptr || length == 0);
}

}  // namespace

int32_t srp_set_group(SrpContext* context, const uint8_t* modulus, int32_t modulus_length,
                      const uint8_t* generator, int32_t generator_length, const uint8_t* salt,
                      int32_t salt_length) {
    // A null salt is refused even with length 0, unlike a null modulus or generator.
    if (salt == nullptr || !is_byte_array(salt, salt_length) ||
        !is_byte_array(modulus, modulus_length) || !is_byte_array(generator, generator_length)) {
        return -1;
    }
    if (bignum_from_bytes(&context->modulus, modulus, modulus_length) != BIGNUM_OK) return -1;
    if (bignum_from_bytes(&context->generator, generator, generator_length) != BIGNUM_OK) return -1;
    if (context->salt == nullptr) {
        context->salt = bytestring_new(nullptr);
        if (context->salt == nullptr) return -1;
    }
    if (bytestring_assign(context->salt, salt, salt_length) < 0) return -1;
    // Compared in bytes: the byte size of a huge modulus times 8 would overflow.
    if (bignum_byte_size(&context->modulus) < GROUP_MIN_MODULUS_BITS / 8) return -1;
    // The check gets the bytes as passed, leading zeros included, and its nonzero result is
    // returned unchanged.
    if (context->group_check != nullptr) {
        if (int32_t rc =
                context->group_check(context, modulus, modulus_length, generator, generator_length);
            rc != 0) {
            return rc;
        }
    }
    return context->method->accept_group(context, modulus, modulus_length, generator,
                                         generator_length, salt, salt_length);
}
