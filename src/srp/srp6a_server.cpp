// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "platform/platform.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"

// Sets up and feeds the server side of SRP-6a, up to the point where the exchange starts. Setup
// hangs a zeroed state record on the context, and the verifier then arrives ready-made or is
// derived from a password; both routes end in context->verifier. The method table joins these
// slots to the srp6a_server_ functions, which share that record and advance its stage. The
// identity and group must be set before a password, because the derivation hashes the identity and
// salt and computes modulo N.
static_assert(std::is_trivially_copyable_v<SrpServerState>);
// The equalities rule out padding as well as reordering, up to and including stage.
static_assert(offsetof(SrpServerState, full_response_hash) == 0 &&
                  offsetof(SrpServerState, full_proof_hash) == sizeof(Sha512Context) &&
                  offsetof(SrpServerState, short_response_hash) == 2 * sizeof(Sha512Context) &&
                  offsetof(SrpServerState, short_proof_hash) == 3 * sizeof(Sha512Context) &&
                  offsetof(SrpServerState, key) == 4 * sizeof(Sha512Context) &&
                  offsetof(SrpServerState, response) ==
                      offsetof(SrpServerState, key) + SHA512_DIGEST_SIZE &&
                  offsetof(SrpServerState, stage) ==
                      offsetof(SrpServerState, response) + SHA512_DIGEST_SIZE &&
                  offsetof(SrpServerState, modulus_length) > offsetof(SrpServerState, stage),
              "members in order; stage appended after response, the group's lengths after it");

namespace {

// An empty array may come as (nullptr, 0), but (nullptr, 5) and a negative length are refused.
bool is_byte_array(const uint8_t* bytes, int32_t length) {
    return length >= 0 && (bytes != nullptr || length == 0);
}

int32_t server_setup(SrpContext* context) {
    // Makes the exchange hash g, A and B at the byte length of N: with a 384-byte N, a one-byte g
    // is hashed as 383 zero bytes and then g.
    context->flags = pad_to_modulus;
    auto* state = static_cast<SrpServerState*>(platform_alloc(sizeof(SrpServerState)));
    if (state == nullptr) return -1;
    // key and response start as zeros, and stage as SRP_EXCHANGE_START, so
    // that nothing uninitialised can ever be handed out.
    std::memset(state, 0, sizeof *state);
    // Two proof forms are hashed side by side because srp6a_server_check_proof accepts either, and
    // the response comes from the pair that matched.
    sha512_init(&state->full_response_hash);
    sha512_init(&state->full_proof_hash);
    sha512_init(&state->short_response_hash);
    sha512_init(&state->short_proof_hash);
    state->stage = SRP_EXCHANGE_START;
    context->method_state = state;
    return 0;
}

int32_t server_teardown(SrpContext* context) {
    if (SrpServerState* state = srp6a_server_state(context)) {
        // The record holds the session key, so it is wiped while still owned.
        secure_wipe(state, sizeof *state);
        platform_release(state);
        context->method_state = nullptr;
    }
    return 0;
}

// The group's part of the full proof, H(N) XOR H(g) and H(I), costs seven
// of the nine SHA-512 compressions of a verifier's whole computation, which
// runs no exchange: only the lengths as passed are kept here, and the
// exchange absorbs the group when it starts (absorb_group in
// srp6a_server_exchange.cpp).
int32_t server_accept_group(SrpContext* context, const uint8_t*, int32_t modulus_length,
                            const uint8_t*, int32_t generator_length, const uint8_t*, int32_t) {
    SrpServerState* state = srp6a_server_state(context);
    if (state == nullptr) return -1;
    // A generator passed as 00 05 has length 2 though its number fits one byte; the kept length
    // lets absorb_group hash both bytes.
    state->modulus_length = modulus_length;
    state->generator_length = generator_length;
    return 0;
}

int32_t server_accept_verifier(SrpContext* context, const uint8_t* verifier, int32_t length) {
    if (!is_byte_array(verifier, length)) return -1;
    return bignum_from_bytes(&context->verifier, verifier, length) == BIGNUM_OK ? 0 : -1;
}

// x = H(s | H(I | ":" | P)), v = g^x mod N.
int32_t server_accept_password(SrpContext* context, const uint8_t* password, int32_t length) {
    // The salt is null until srp_set_group creates it, so a password that comes before the group
    // is refused.
    if (context->salt == nullptr || !is_byte_array(password, length)) return -1;
    static constexpr uint8_t separator = ':';
    uint8_t inner[SHA512_DIGEST_SIZE];
    uint8_t outer[SHA512_DIGEST_SIZE];
    Sha512Context hash;
    sha512_init(&hash);
    sha512_update(&hash, context->identity->data, context->identity->length);
    // Without the separator, "ab" with "c" and "a" with "bc" would hash alike.
    sha512_update(&hash, &separator, 1);
    sha512_update(&hash, password, length);
    sha512_final(&hash, inner);
    sha512_init(&hash);
    sha512_update(&hash, context->salt->data, context->salt->length);
    sha512_update(&hash, inner, SHA512_DIGEST_SIZE);
    sha512_final(&hash, outer);
    secure_wipe(&hash, sizeof hash);
    secure_wipe(inner, sizeof inner);

    const int32_t rc = bignum_from_bytes_fixed(&context->password_key, outer, SHA512_DIGEST_SIZE);
    // These bytes are x itself, so they go before rc is tested and the failure path leaves no copy
    // here.
    secure_wipe(outer, sizeof outer);
    if (rc != BIGNUM_OK) return -1;
    if (bignum_exp_mod_comb(&context->verifier, &context->generator, &context->password_key,
                            &context->modulus, &GROUP_3072_COMB) != BIGNUM_OK) {
        return -1;
    }
    return 0;
}

}  // namespace

// The last four slots run in the order listed, as each checks the stage the one before it set;
// make_response leaves the stage alone and can be repeated.
constexpr SrpMethod srp6a_server_method = {
    .name = "SRP-6a server (qvd)",
    .setup = server_setup,
    .teardown = server_teardown,
    .accept_group = server_accept_group,
    .accept_verifier = server_accept_verifier,
    .accept_password = server_accept_password,
    .make_public = srp6a_server_make_public,
    .compute_key = srp6a_server_compute_key,
    .check_proof = srp6a_server_check_proof,
    .make_response = srp6a_server_make_response,
};
