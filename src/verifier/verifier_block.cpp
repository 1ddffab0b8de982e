// SPDX-License-Identifier: MIT
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "srp/srp.h"
#include "verifier/verifier.h"

namespace {

constexpr int32_t VERIFIER_SIZE = VERIFIER_BLOCK_SIZE - VERIFIER_SALT_SIZE;
constexpr int32_t MODULUS_LENGTH = static_cast<int32_t>(sizeof GROUP_3072_MODULUS);
constexpr int32_t GENERATOR_LENGTH = static_cast<int32_t>(sizeof GROUP_3072_GENERATOR);
static_assert(VERIFIER_SIZE == MODULUS_LENGTH, "v < N always fits");

// Releases the context and the salt copy on every path out of the block.
struct VerifierWork {
    SrpContext* context = nullptr;
    uint8_t salt[VERIFIER_SALT_SIZE] = {};
    VerifierWork() = default;
    // A copy would hold the same context pointer, and the two destructors would free it twice.
    VerifierWork(const VerifierWork&) = delete;
    VerifierWork& operator=(const VerifierWork&) = delete;
    ~VerifierWork() {
        (void)srp_context_free(context);
        secure_wipe(salt, sizeof salt);
    }
};

int32_t fail(const char* message) {
    print_message(message);
    return -1;
}

// The salt in one draw from the platform's source (one getrandom on
// Linux). A failed draw fails the whole salt and leaves it wiped: no byte of
// it stays undrawn.
bool draw_salt(uint8_t* salt) { return platform_random_bytes(salt, VERIFIER_SALT_SIZE) == 0; }

}  // namespace

int32_t make_verifier_block(const char* password, uint8_t* out) {
    VerifierWork work;
    work.context = srp_context_new(&srp6a_server_method);
    if (work.context == nullptr) return fail("Failed to allocate SRP!");
    if (srp_set_identity(work.context, VERIFIER_IDENTITY, VERIFIER_IDENTITY_LENGTH) != 0) {
        return fail("Failed to set SRP user name!");
    }
    if (!draw_salt(work.salt)) return fail("Failed to set SRP params!");
    if (srp_set_group(work.context, GROUP_3072_MODULUS, MODULUS_LENGTH, GROUP_3072_GENERATOR,
                      GENERATOR_LENGTH, work.salt, VERIFIER_SALT_SIZE) != 0) {
        return fail("Failed to set SRP params!");
    }
    // The length passed is a constant, not found from a terminator, so the password must have at
    // least VERIFIER_PASSWORD_LENGTH readable bytes. The size check comes before the conversion
    // below, whose result is dropped.
    if (srp_set_password(work.context, reinterpret_cast<const uint8_t*>(password),
                         VERIFIER_PASSWORD_LENGTH) != 0 ||
        bignum_byte_size(&work.context->verifier) > VERIFIER_SIZE) {
        return fail("Failed to set SRP auth password!");
    }
    std::memcpy(out, work.salt, VERIFIER_SALT_SIZE);
    (void)bignum_to_bytes(&work.context->verifier, out + VERIFIER_SALT_SIZE, VERIFIER_SIZE);
    return 0;
}

void print_message(const char* text) {
    if (text == nullptr) return;
    std::fputs(text, stdout);
    std::fflush(stdout);
}
