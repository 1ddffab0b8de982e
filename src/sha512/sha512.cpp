// SPDX-License-Identifier: MIT
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "sha512/sha512.h"

constexpr uint8_t sha512_padding[SHA512_BLOCK_SIZE] = {0x80};
static_assert(sha512_padding[0] == 0x80 && sha512_padding[1] == 0 &&
              sha512_padding[SHA512_BLOCK_SIZE - 1] == 0);

namespace {

// H(0) of FIPS 180-4 section 5.3.5: the first 64 bits of the fractional
// parts of the square roots of the first eight primes.
constexpr uint64_t initial_hash_value[8] = {
    0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
    0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
};

// The last block ends with the 16-byte bit length, so the padding fills the
// message up to 112 bytes mod 128.
constexpr uint32_t LENGTH_FIELD_OFFSET = SHA512_BLOCK_SIZE - 16;

inline void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

inline uint32_t pending_bytes(const Sha512Context* context) {
    return static_cast<uint32_t>(context->byte_count[0] % SHA512_BLOCK_SIZE);
}

}  // namespace

void sha512_init(Sha512Context* context) {
    context->byte_count[0] = 0;
    context->byte_count[1] = 0;
    std::memcpy(context->state, initial_hash_value, sizeof context->state);
}

void sha512_update(Sha512Context* context, const void* data, int32_t length) {
    if (length <= 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    auto remaining = static_cast<uint32_t>(length);
    const uint32_t used = pending_bytes(context);

    // 128-bit sum: the low word wrapped exactly when it ends below the addend.
    context->byte_count[0] += remaining;
    if (context->byte_count[0] < remaining) ++context->byte_count[1];

    if (used != 0) {
        const uint32_t room = SHA512_BLOCK_SIZE - used;
        if (remaining < room) {
            std::memcpy(context->block + used, bytes, remaining);
            return;
        }
        std::memcpy(context->block + used, bytes, room);
        sha512_compress(context, context->block);
        bytes += room;
        remaining -= room;
    }
    for (; remaining >= SHA512_BLOCK_SIZE; remaining -= SHA512_BLOCK_SIZE) {
        sha512_compress(context, bytes);
        bytes += SHA512_BLOCK_SIZE;
    }
    if (remaining != 0) std::memcpy(context->block, bytes, remaining);
}

void sha512_final(Sha512Context* context, uint8_t* output) {
    const uint32_t used = pending_bytes(context);

    // The bit length is byte_count * 8 modulo 2^128: the top three bits of
    // the high word drop out and the top three of the low word move up.
    uint8_t length_field[16];
    store_be64(length_field, (context->byte_count[1] << 3) | (context->byte_count[0] >> 61));
    store_be64(length_field + 8, context->byte_count[0] << 3);

    // 1 <= pad <= 128: one byte at used == 111, a whole padding-only block at
    // used == 112; afterwards byte_count mod 128 == 112.
    const uint32_t pad = used < LENGTH_FIELD_OFFSET
                             ? LENGTH_FIELD_OFFSET - used
                             : LENGTH_FIELD_OFFSET + SHA512_BLOCK_SIZE - used;
    sha512_update(context, sha512_padding, static_cast<int32_t>(pad));
    sha512_update(context, length_field, static_cast<int32_t>(sizeof length_field));

    for (int i = 0; i < 8; ++i) store_be64(output + 8 * i, context->state[i]);
    // The state is the digest and block the message's tail: both may be
    // secret, and the caller has what it needs in output.
    secure_wipe(context, sizeof *context);
}
