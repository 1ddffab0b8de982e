#include <cstring>

#include "platform/platform.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"

namespace {

constexpr int32_t SECRET_EXPONENT_BYTES = 48;
constexpr int32_t MIN_MODULUS_BYTES = GROUP_MIN_MODULUS_BITS / 8;
static_assert(SECRET_EXPONENT_BYTES <= MIN_MODULUS_BYTES, "b is drawn into an L-byte string");

void absorb(Sha512Context* hash, const ByteString* string) {
    sha512_update(hash, string->data, string->length);
}

// Sets a number from a digest read as an unsigned big-endian value.
bool number_from_digest(BigNum* x, const uint8_t* digest) {
    return bignum_from_bytes(x, digest, SHA512_DIGEST_SIZE) == BIGNUM_OK;
}

// x = a^e mod n. No R-squared cache: a fresh one released at once would
// give the same result, and without one the IFMA kernels may take it.
bool exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n) {
    return bignum_exp_mod(x, a, e, n, nullptr) == BIGNUM_OK;
}

// The string an output slot names: the slot's own, or a new one stored into
// it. Null when the slot is empty and no string can be created.
ByteString* slot_string(ByteString** out) {
    if (*out == nullptr) *out = bytestring_new(nullptr);
    return *out;
}

// Any difference in any byte shows in the OR of the XORs, and every byte is
// read whatever the earlier ones held.
bool equal_in_constant_time(const uint8_t* a, const uint8_t* b, int32_t length) {
    uint8_t difference = 0;
    for (int32_t i = 0; i < length; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

// k = H(bytes(N) | pad(g)) with pad_to_modulus, else H(bytes(N) | bytes(g)).
bool compute_multiplier(SrpContext* context, BigNum* k) {
    ScopedByteString t;
    if (t.string == nullptr) return false;
    if (bignum_to_bytestring(&context->modulus, t.string) != 0) return false;
    Sha512Context hash;
    sha512_init(&hash);
    absorb(&hash, t.string);
    if ((context->flags & pad_to_modulus) != 0) {
        (void)bignum_to_bytes(&context->generator, t.string->data, t.string->length);
    } else if (bignum_to_bytestring(&context->generator, t.string) != 0) {
        return false;
    }
    absorb(&hash, t.string);
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&hash, digest);
    return number_from_digest(k, digest);
}

// Twelve draws of 32 bits, each filling four bytes least significant first.
// On a failed draw the bytes drawn so far are wiped: nothing is ever built
// from a partly filled exponent.
bool draw_secret_exponent(uint8_t* bytes) {
    for (int32_t i = 0; i < SECRET_EXPONENT_BYTES; i += 4) {
        uint32_t r = 0;
        if (platform_random_u32(&r) != 0) {
            secure_wipe(bytes, static_cast<size_t>(SECRET_EXPONENT_BYTES));
            return false;
        }
        for (int32_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<uint8_t>(r >> (8 * j));
        secure_wipe(&r, sizeof r);
    }
    return true;
}

// b and B into an output of L bytes: B = (k·v + g^b mod N) mod N; the output
// then holds bytes(B).
bool make_public_value(SrpContext* context, ByteString* output, int32_t modulus_length,
                       const BigNum* k) {
    if (bytestring_resize(output, modulus_length) < 0) return false;
    if (!draw_secret_exponent(output->data)) return false;
    const int32_t rc = bignum_from_bytes(&context->secret_exponent, output->data,
                                         SECRET_EXPONENT_BYTES);
    secure_wipe(output->data, static_cast<size_t>(SECRET_EXPONENT_BYTES));
    if (rc != BIGNUM_OK) return false;

    if (bignum_mul(&context->public_value, k, &context->verifier) != BIGNUM_OK) return false;
    ScopedBigNum t;
    if (bignum_exp_mod_comb(&t.n, &context->generator, &context->secret_exponent, &context->modulus,
                            &GROUP_3072_COMB) != BIGNUM_OK) {
        return false;
    }
    if (bignum_add_abs(&t.n, &t.n, &context->public_value) != BIGNUM_OK) return false;
    if (bignum_mod(&context->public_value, &t.n, &context->modulus) != BIGNUM_OK) return false;
    return bignum_to_bytestring(&context->public_value, output) == 0;
}

// u = H(pad(A) | pad(B)) with pad_to_modulus, else H(A | bytes(B)); t holds
// bytes(B) on entry and may be rewritten.
bool compute_scrambler(SrpContext* context, ByteString* t, const uint8_t* peer_public,
                       int32_t peer_length, int32_t modulus_length) {
    Sha512Context hash;
    sha512_init(&hash);
    if ((context->flags & pad_to_modulus) != 0 && peer_length < modulus_length) {
        if (bytestring_resize(t, modulus_length) < 0) return false;
        const int32_t zeros = modulus_length - peer_length;
        std::memset(t->data, 0, static_cast<size_t>(zeros));
        if (peer_length > 0) std::memcpy(t->data + zeros, peer_public, static_cast<size_t>(peer_length));
        absorb(&hash, t);
        if (bignum_to_bytestring_fixed(&context->public_value, t, modulus_length) != 0) return false;
    } else {
        sha512_update(&hash, peer_public, peer_length);
        if ((context->flags & pad_to_modulus) != 0 && t->length < modulus_length &&
            bignum_to_bytestring_fixed(&context->public_value, t, modulus_length) != 0) {
            return false;
        }
    }
    absorb(&hash, t);
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&hash, digest);
    return number_from_digest(&context->scrambler, digest);
}

// S = (A·(v^u mod N) mod N)^b mod N, refusing a base of 0, 1 or N − 1: those
// give S in {0, 1, ±1} whatever b is, a key any attacker knows.
enum class SecretResult { ok, refused, failed };
SecretResult compute_shared_secret(SrpContext* context, const uint8_t* peer_public,
                                   int32_t peer_length) {
    ScopedBigNum t1, t3;
    if (!exp_mod(&t1.n, &context->verifier, &context->scrambler, &context->modulus)) {
        return SecretResult::failed;
    }
    {
        ScopedBigNum t2;
        if (bignum_from_bytes(&t2.n, peer_public, peer_length) != BIGNUM_OK) return SecretResult::failed;
        if (bignum_mul(&t3.n, &t2.n, &t1.n) != BIGNUM_OK) return SecretResult::failed;
    }
    if (bignum_mod(&t3.n, &t3.n, &context->modulus) != BIGNUM_OK) return SecretResult::failed;

    if (bignum_cmp_int(&t3.n, 1) <= 0) return SecretResult::refused;
    {
        ScopedBigNum t4;
        if (bignum_add_int(&t4.n, &t3.n, 1) != BIGNUM_OK) return SecretResult::failed;
        if (bignum_cmp_abs(&t4.n, &context->modulus) == 0) return SecretResult::refused;
    }
    if (!exp_mod(&context->shared_secret, &t3.n, &context->secret_exponent, &context->modulus)) {
        return SecretResult::failed;
    }
    return SecretResult::ok;
}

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
    if (!compute_multiplier(context, &k.n)) return end_exchange(state);
    if (bignum_cmp_int(&k.n, 0) == 0) return -1;

    ScopedByteString temporary(out == nullptr ? bytestring_new(nullptr) : nullptr);
    ByteString* output = out != nullptr ? slot_string(out) : temporary.string;
    if (output == nullptr) return end_exchange(state);
    if (!make_public_value(context, output, modulus_length, &k.n)) return end_exchange(state);
    absorb(&state->short_proof_hash, output);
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

    if (!compute_scrambler(context, t.string, peer_public, peer_public_length, modulus_length)) {
        return end_exchange(state);
    }
    if (compute_shared_secret(context, peer_public, peer_public_length) != SecretResult::ok) {
        return end_exchange(state);
    }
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
        ByteString* output = slot_string(out);
        if (output == nullptr || bytestring_assign(output, state->key, SHA512_DIGEST_SIZE) < 0) {
            return end_exchange(state);
        }
    }
    return 0;
}

int32_t srp6a_server_check_proof(SrpContext* context, const uint8_t* proof, int32_t length) {
    SrpServerState* state = srp6a_server_state(context);
    if (state == nullptr || state->stage != SRP_EXCHANGE_KEY) return -1;
    const bool full_length = length == SHA512_DIGEST_SIZE && proof != nullptr;
    uint8_t expected[SHA512_DIGEST_SIZE];
    sha512_final(&state->short_proof_hash, expected);
    if (full_length && equal_in_constant_time(proof, expected, SHA512_DIGEST_SIZE)) {
        sha512_final(&state->short_response_hash, state->response);
        state->stage = SRP_EXCHANGE_ACCEPTED;
        secure_wipe(expected, sizeof expected);
        return 0;
    }
    sha512_final(&state->full_proof_hash, expected);
    if (!full_length || !equal_in_constant_time(proof, expected, SHA512_DIGEST_SIZE)) {
        secure_wipe(expected, sizeof expected);
        return end_exchange(state);
    }
    sha512_update(&state->full_response_hash, expected, SHA512_DIGEST_SIZE);
    sha512_update(&state->full_response_hash, state->key, SHA512_DIGEST_SIZE);
    sha512_final(&state->full_response_hash, state->response);
    state->stage = SRP_EXCHANGE_ACCEPTED;
    secure_wipe(expected, sizeof expected);
    return 0;
}

int32_t srp6a_server_make_response(SrpContext* context, ByteString** out) {
    SrpServerState* state = srp6a_server_state(context);
    if (out == nullptr || state == nullptr || state->stage != SRP_EXCHANGE_ACCEPTED) return -1;
    ByteString* output = slot_string(out);
    if (output == nullptr || bytestring_resize(output, SHA512_DIGEST_SIZE) < 0) return -1;
    std::memcpy(output->data, state->response, SHA512_DIGEST_SIZE);
    return 0;
}
