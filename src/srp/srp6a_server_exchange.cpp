// SPDX-License-Identifier: MIT
#include <cstring>

#include "platform/platform.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"

namespace {

constexpr int32_t SECRET_EXPONENT_BYTES = 48;
constexpr int32_t MIN_MODULUS_BYTES = GROUP_MIN_MODULUS_BITS / 8;
static_assert(SECRET_EXPONENT_BYTES <= MIN_MODULUS_BYTES, "b is drawn into an L-byte string");

// Every function here that can fail returns 0 when it has done its work and
// -1 when it has not, as the engine's slots do; the results of the
// big-number and string operations are turned into that where they are
// called.

void absorb(Sha512Context* hash, const ByteString* string) {
    sha512_update(hash, string->data, string->length);
}

// Absorbs x as bignum_to_bytes writes it into `length` bytes (at least
// bignum_byte_size(x)): zero bytes, then the magnitude big-endian, in
// chunks, with no allocation.
void absorb_padded(Sha512Context* hash, const BigNum* x, int32_t length) {
    uint8_t chunk[128];
    const int32_t size = bignum_byte_size(x);
    int32_t filled = 0;
    for (int32_t p = 0; p < length; ++p) {
        const int32_t b = length - 1 - p;  // counted from the least significant byte
        chunk[filled++] = b < size ? static_cast<uint8_t>(x->limbs[b / 4] >> (8 * (b % 4))) : 0;
        if (filled == static_cast<int32_t>(sizeof chunk)) {
            sha512_update(hash, chunk, filled);
            filled = 0;
        }
    }
    if (filled > 0) sha512_update(hash, chunk, filled);
}

// The group's part of M1, which srp_set_group left to the exchange:
// full_proof_hash absorbs H(N) XOR H(g), H(I) and s, N and g as passed to
// srp_set_group (the stored numbers padded back to the lengths passed).
// A context whose srp_set_group was refused before the method accepted the
// group (modulus_length still 0) absorbs nothing, as before.
void absorb_group(const SrpContext* context, SrpServerState* state) {
    if (state->modulus_length <= 0 || context->salt == nullptr) return;
    uint8_t group[SHA512_DIGEST_SIZE];
    uint8_t digest[SHA512_DIGEST_SIZE];
    Sha512Context hash;
    sha512_init(&hash);
    absorb_padded(&hash, &context->modulus, state->modulus_length);
    sha512_final(&hash, group);
    sha512_init(&hash);
    absorb_padded(&hash, &context->generator, state->generator_length);
    sha512_final(&hash, digest);
    for (int32_t i = 0; i < SHA512_DIGEST_SIZE; ++i) group[i] ^= digest[i];
    sha512_update(&state->full_proof_hash, group, SHA512_DIGEST_SIZE);
    sha512_init(&hash);
    absorb(&hash, context->identity);
    sha512_final(&hash, digest);
    sha512_update(&state->full_proof_hash, digest, SHA512_DIGEST_SIZE);
    absorb(&state->full_proof_hash, context->salt);
    secure_wipe(&hash, sizeof hash);
}

// A digest on the stack that may be secret, wiped on every path out of its
// scope.
struct ScopedDigest {
    uint8_t bytes[SHA512_DIGEST_SIZE] = {};
    ScopedDigest() = default;
    ~ScopedDigest() { secure_wipe(bytes, sizeof bytes); }
    ScopedDigest(const ScopedDigest&) = delete;
    ScopedDigest& operator=(const ScopedDigest&) = delete;
};

// Sets a number from a digest read as an unsigned big-endian value. 0; -1
// when memory runs out.
[[nodiscard]] int32_t number_from_digest(BigNum* x, const uint8_t* digest) {
    return bignum_from_bytes(x, digest, SHA512_DIGEST_SIZE) == BIGNUM_OK ? 0 : -1;
}

// x = a^e mod n. No R-squared cache: a fresh one released at once would
// give the same result, and without one the IFMA kernels may take it. 0; -1
// when memory runs out or n is refused.
[[nodiscard]] int32_t exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n) {
    return bignum_exp_mod(x, a, e, n, nullptr) == BIGNUM_OK ? 0 : -1;
}

// *string = the string that *slot names: the slot's own, or a new one stored
// into it. 0; -1 when the slot is empty and no string can be created.
[[nodiscard]] int32_t slot_string(ByteString** slot, ByteString** string) {
    if (*slot == nullptr) *slot = bytestring_new(nullptr);
    *string = *slot;
    return *string != nullptr ? 0 : -1;
}

// Any difference in any byte shows in the OR of the XORs, and every byte is
// read whatever the earlier ones held.
bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, int32_t length) {
    uint8_t difference = 0;
    for (int32_t i = 0; i < length; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// k = H(bytes(N) | pad(g)) with pad_to_modulus, else H(bytes(N) | bytes(g)).
// 0; -1 when memory runs out.
[[nodiscard]] int32_t compute_multiplier(SrpContext* context, BigNum* k) {
    ScopedByteString t;
    if (t.string == nullptr) return -1;
    if (bignum_to_bytestring(&context->modulus, t.string) != 0) return -1;
    Sha512Context hash;
    sha512_init(&hash);
    absorb(&hash, t.string);
    if ((context->flags & pad_to_modulus) != 0) {
        (void)bignum_to_bytes(&context->generator, t.string->data, t.string->length);
    } else if (bignum_to_bytestring(&context->generator, t.string) != 0) {
        return -1;
    }
    absorb(&hash, t.string);
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&hash, digest);
    return number_from_digest(k, digest);
}

// b's bytes in one draw from the platform's source (one getrandom on
// Linux). On a failed draw (-1) the bytes are wiped: nothing is ever built
// from a partly filled exponent. 0 when all were drawn.
[[nodiscard]] int32_t draw_secret_exponent(uint8_t* bytes) {
    return platform_random_bytes(bytes, static_cast<size_t>(SECRET_EXPONENT_BYTES)) == 0 ? 0 : -1;
}

// b and B into an output of L bytes: B = (k·v + g^b mod N) mod N; the output
// then holds bytes(B). 0; -1 when the random source fails, memory runs out
// or the exponentiation refuses N.
[[nodiscard]] int32_t make_public_value(SrpContext* context, ByteString* output,
                                        int32_t modulus_length, const BigNum* k) {
    if (bytestring_resize(output, modulus_length) < 0) return -1;
    if (draw_secret_exponent(output->data) != 0) return -1;
    const int32_t rc =
        bignum_from_bytes_fixed(&context->secret_exponent, output->data, SECRET_EXPONENT_BYTES);
    secure_wipe(output->data, static_cast<size_t>(SECRET_EXPONENT_BYTES));
    if (rc != BIGNUM_OK) return -1;

    if (bignum_mul(&context->public_value, k, &context->verifier) != BIGNUM_OK) return -1;
    ScopedBigNum t;
    if (bignum_exp_mod_comb(&t.n, &context->generator, &context->secret_exponent, &context->modulus,
                            &GROUP_3072_COMB) != BIGNUM_OK) {
        return -1;
    }
    if (bignum_add_abs(&t.n, &t.n, &context->public_value) != BIGNUM_OK) return -1;
    if (bignum_mod(&context->public_value, &t.n, &context->modulus) != BIGNUM_OK) return -1;
    return bignum_to_bytestring(&context->public_value, output) == 0 ? 0 : -1;
}

// u = H(pad(A) | pad(B)) with pad_to_modulus, else H(A | bytes(B)); t holds
// bytes(B) on entry and may be rewritten. 0; -1 when memory runs out.
[[nodiscard]] int32_t compute_scrambler(SrpContext* context, ByteString* t,
                                        const uint8_t* peer_public, int32_t peer_length,
                                        int32_t modulus_length) {
    Sha512Context hash;
    sha512_init(&hash);
    if ((context->flags & pad_to_modulus) != 0 && peer_length < modulus_length) {
        if (bytestring_resize(t, modulus_length) < 0) return -1;
        const int32_t zeros = modulus_length - peer_length;
        std::memset(t->data, 0, static_cast<size_t>(zeros));
        if (peer_length > 0)
            std::memcpy(t->data + zeros, peer_public, static_cast<size_t>(peer_length));
        absorb(&hash, t);
        if (bignum_to_bytestring_fixed(&context->public_value, t, modulus_length) != 0) return -1;
    } else {
        sha512_update(&hash, peer_public, peer_length);
        if ((context->flags & pad_to_modulus) != 0 && t->length < modulus_length &&
            bignum_to_bytestring_fixed(&context->public_value, t, modulus_length) != 0) {
            return -1;
        }
    }
    absorb(&hash, t);
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&hash, digest);
    return number_from_digest(&context->scrambler, digest);
}

// S = (A·(v^u mod N) mod N)^b mod N. 0; -1 when memory runs out, and -1 for
// a base of 0, 1 or N − 1, refused: those give S in {0, 1, ±1} whatever b
// is, a key any attacker knows.
[[nodiscard]] int32_t compute_shared_secret(SrpContext* context, const uint8_t* peer_public,
                                            int32_t peer_length) {
    ScopedBigNum t1, t3;
    if (exp_mod(&t1.n, &context->verifier, &context->scrambler, &context->modulus) != 0) return -1;
    {
        ScopedBigNum t2;
        if (bignum_from_bytes(&t2.n, peer_public, peer_length) != BIGNUM_OK) return -1;
        if (bignum_mul(&t3.n, &t2.n, &t1.n) != BIGNUM_OK) return -1;
    }
    if (bignum_mod(&t3.n, &t3.n, &context->modulus) != BIGNUM_OK) return -1;

    if (bignum_cmp_int(&t3.n, 1) <= 0) return -1;
    {
        ScopedBigNum t4;
        if (bignum_add_int(&t4.n, &t3.n, 1) != BIGNUM_OK) return -1;
        if (bignum_cmp_abs(&t4.n, &context->modulus) == 0) return -1;
    }
    return exp_mod(&context->shared_secret, &t3.n, &context->secret_exponent, &context->modulus);
}

// Ends the exchange after a failure: no later step runs. Always -1.
int32_t end_exchange(SrpServerState* state) {
    state->stage = SRP_EXCHANGE_OVER;
    return -1;
}

}  // namespace

int32_t srp6a_server_make_public(SrpContext* context, ByteString** out) {
    SrpServerState* state = srp6a_server_state(context);
    if (state == nullptr || state->stage != SRP_EXCHANGE_START) return -1;
    const int32_t modulus_length = bignum_byte_size(&context->modulus);
    if (modulus_length < MIN_MODULUS_BYTES) return -1;

    ScopedBigNum k;
    if (compute_multiplier(context, &k.n) != 0) return end_exchange(state);
    if (bignum_cmp_int(&k.n, 0) == 0) return -1;

    // Without a slot of the caller's, bytes(B) goes into a string of this
    // call's own.
    ScopedByteString temporary(nullptr);
    ByteString* output = nullptr;
    if (slot_string(out != nullptr ? out : &temporary.string, &output) != 0)
        return end_exchange(state);
    if (make_public_value(context, output, modulus_length, &k.n) != 0) return end_exchange(state);
    absorb(&state->short_proof_hash, output);
    absorb_group(context, state);
    state->stage = SRP_EXCHANGE_PUBLIC;
    return 0;
}

int32_t srp6a_server_compute_key(SrpContext* context, ByteString** out, const uint8_t* peer_public,
                                 int32_t peer_public_length) {
    SrpServerState* state = srp6a_server_state(context);
    if (state == nullptr || state->stage != SRP_EXCHANGE_PUBLIC) return -1;
    const int32_t modulus_length = bignum_byte_size(&context->modulus);
    if (peer_public_length < 0 || peer_public_length > modulus_length ||
        (peer_public == nullptr && peer_public_length > 0)) {
        return -1;
    }

    sha512_update(&state->full_proof_hash, peer_public, peer_public_length);
    ScopedByteString t;
    if (t.string == nullptr || bignum_to_bytestring(&context->public_value, t.string) != 0) {
        return end_exchange(state);
    }
    absorb(&state->full_proof_hash, t.string);
    sha512_update(&state->full_response_hash, peer_public, peer_public_length);
    sha512_update(&state->short_response_hash, peer_public, peer_public_length);

    if (compute_scrambler(context, t.string, peer_public, peer_public_length, modulus_length) !=
        0) {
        return end_exchange(state);
    }
    if (compute_shared_secret(context, peer_public, peer_public_length) != 0)
        return end_exchange(state);
    if (bignum_to_bytestring(&context->shared_secret, t.string) != 0) return end_exchange(state);
    Sha512Context hash;
    sha512_init(&hash);
    absorb(&hash, t.string);
    sha512_final(&hash, state->key);
    secure_wipe(&hash, sizeof hash);

    sha512_update(&state->full_proof_hash, state->key, SHA512_DIGEST_SIZE);
    if (context->proof_extra->length > 0) absorb(&state->full_proof_hash, context->proof_extra);
    sha512_update(&state->short_response_hash, state->key, SHA512_DIGEST_SIZE);
    sha512_update(&state->short_proof_hash, state->key, SHA512_DIGEST_SIZE);
    state->stage = SRP_EXCHANGE_KEY;

    if (out != nullptr) {
        ByteString* output = nullptr;
        if (slot_string(out, &output) != 0 ||
            bytestring_assign(output, state->key, SHA512_DIGEST_SIZE) < 0) {
            return end_exchange(state);
        }
    }
    return 0;
}

int32_t srp6a_server_check_proof(SrpContext* context, const uint8_t* proof, int32_t length) {
    SrpServerState* state = srp6a_server_state(context);
    if (state == nullptr || state->stage != SRP_EXCHANGE_KEY) return -1;
    const bool full_length = length == SHA512_DIGEST_SIZE && proof != nullptr;
    ScopedDigest expected;
    sha512_final(&state->short_proof_hash, expected.bytes);
    if (full_length && equal_in_constant_time(proof, expected.bytes, SHA512_DIGEST_SIZE)) {
        sha512_final(&state->short_response_hash, state->response);
        state->stage = SRP_EXCHANGE_ACCEPTED;
        return 0;
    }
    sha512_final(&state->full_proof_hash, expected.bytes);
    if (!full_length || !equal_in_constant_time(proof, expected.bytes, SHA512_DIGEST_SIZE)) {
        return end_exchange(state);
    }
    sha512_update(&state->full_response_hash, expected.bytes, SHA512_DIGEST_SIZE);
    sha512_update(&state->full_response_hash, state->key, SHA512_DIGEST_SIZE);
    sha512_final(&state->full_response_hash, state->response);
    state->stage = SRP_EXCHANGE_ACCEPTED;
    return 0;
}

int32_t srp6a_server_make_response(SrpContext* context, ByteString** out) {
    SrpServerState* state = srp6a_server_state(context);
    if (out == nullptr || state == nullptr || state->stage != SRP_EXCHANGE_ACCEPTED) return -1;
    ByteString* output = nullptr;
    if (slot_string(out, &output) != 0 || bytestring_resize(output, SHA512_DIGEST_SIZE) < 0)
        return -1;
    std::memcpy(output->data, state->response, SHA512_DIGEST_SIZE);
    return 0;
}
