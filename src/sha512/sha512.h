// SHA-512 (FIPS 180-4) as a streaming computation on a caller-owned context.
#pragma once

#include <cstdint>

constexpr int32_t SHA512_DIGEST_SIZE = 64;
constexpr int32_t SHA512_BLOCK_SIZE = 128;

// byte_count: bytes absorbed since sha512_init, modulo 2^128, low word first
// (padding and length field included after sha512_final). state: H0..H7.
// block: the first byte_count mod 128 bytes are the pending message bytes.
// The context holds no pointer and owns no memory; copy or zero it freely.
struct Sha512Context {
    uint64_t byte_count[2];
    uint64_t state[8];
    uint8_t block[SHA512_BLOCK_SIZE];
};

// K0..K79 of FIPS 180-4 section 4.2.3, in round order.
extern const uint64_t sha512_round_constants[80];
// 0x80 followed by 127 zero bytes; sha512_final absorbs a prefix of it.
extern const uint8_t sha512_padding[SHA512_BLOCK_SIZE];

// Starts a digest: byte_count = 0, state = H(0). block is left as it was.
void sha512_init(Sha512Context* context);

// Absorbs length bytes at data (any alignment). A length of 0 or below leaves
// the context unchanged. Whole blocks are compressed straight from data.
void sha512_update(Sha512Context* context, const void* data, int32_t length);

// Pads, absorbs the 128-bit bit length and writes the 64-byte digest to
// output (any alignment). The context is finished: only sha512_init leads
// out of that state. Nothing is wiped.
void sha512_final(Sha512Context* context, uint8_t* output);

// One block of the FIPS 180-4 hash computation over the 128 bytes at block
// (any alignment), added into context->state. byte_count is not touched.
void sha512_compress(Sha512Context* context, const uint8_t* block);
