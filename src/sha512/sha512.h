// SPDX-License-Identifier: MIT
// SHA-512 (FIPS 180-4) as a streaming computation on a caller-owned context:
// sha512_init, any number of sha512_update calls, then sha512_final once. The
// digest does not depend on how the message is cut into runs. No operation
// allocates, fails or touches shared writable data; distinct contexts may be
// used from different threads at once.
//
// Timing: every operation runs in time that depends on the lengths passed in,
// never on the values of the bytes hashed.
#pragma once

#include <cstdint>

constexpr int32_t SHA512_DIGEST_SIZE = 64;
constexpr int32_t SHA512_BLOCK_SIZE = 128;

// byte_count: bytes absorbed since sha512_init, modulo 2^128, low word first
// (padding and length field included after sha512_final). state: H0..H7.
// block: the first byte_count mod 128 bytes are the pending message bytes;
// a complete block is compressed at once, so at most 127 bytes ever wait.
// The context holds no pointer and owns no memory; copy or zero it freely.
// sha512_final leaves it all zero; a caller that hashed secrets and stops
// before sha512_final wipes the context itself.
struct Sha512Context {
    uint64_t byte_count[2];
    uint64_t state[8];
    uint8_t block[SHA512_BLOCK_SIZE];
};

// K0..K79 of FIPS 180-4 section 4.2.3, in round order.
extern const uint64_t sha512_round_constants[80];
// 0x80 followed by 127 zero bytes; sha512_final absorbs a prefix of it.
extern const uint8_t sha512_padding[SHA512_BLOCK_SIZE];

// Starts a digest: byte_count = 0, state = H(0) of FIPS 180-4 section 5.3.5.
// block is left as it was. Valid on a context in any state, including one
// that was never initialised or has been finished: this is how a context is
// reused for the next digest.
void sha512_init(Sha512Context* context);

// Absorbs length bytes at data (any alignment) into a started context. A
// length of 0 or below leaves the context unchanged and data is not read (it
// may then be null); otherwise data MUST cover length readable bytes and MUST
// NOT overlap the context. byte_count grows by length as a 128-bit sum. Whole
// blocks are compressed straight from data; only the bytes of a partial block
// are copied into context->block.
void sha512_update(Sha512Context* context, const void* data, int32_t length);

// Pads the message (0x80, zeros, then the 128-bit big-endian bit length
// 8 * byte_count mod 2^128) and writes the 64-byte digest, H0 first, each word
// big-endian, to output (any alignment; MUST NOT overlap the context). The
// context is then finished and wiped: every byte of it is zero, since its
// state is the digest and its block the message's tail. Only sha512_init
// leads out of that state.
void sha512_final(Sha512Context* context, uint8_t* output);

// One block of the FIPS 180-4 hash computation (section 6.4.2) over the 128
// bytes at block (any alignment; may be context->block), added into
// context->state. byte_count and context->block are not touched. The
// message schedule, derived from the block, is wiped before returning.
void sha512_compress(Sha512Context* context, const uint8_t* block);
