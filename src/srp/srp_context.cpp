// SPDX-License-Identifier: MIT
#include <cstddef>
#include <type_traits>

#include "platform/platform.h"
#include "srp/srp.h"

// Creates and frees the context that the engine's calls work on, and passes the identity and
// password into it. Creation fills the record before the method's setup runs, so each later
// failure can share release_context with the normal free. The method table is kept by pointer and
// must outlive the context.
static_assert(std::is_standard_layout_v<SrpContext> && std::is_trivially_copyable_v<SrpContext>);
static_assert(offsetof(SrpContext, flags) == 0);
static_assert(offsetof(SrpContext, identity) < offsetof(SrpContext, salt) &&
              offsetof(SrpContext, salt) < offsetof(SrpContext, proof_extra) &&
              offsetof(SrpContext, proof_extra) < offsetof(SrpContext, modulus));
// Eight adjoining numbers put the last one seven strides after the first, so a ninth between them
// fails the build.
static_assert(offsetof(SrpContext, shared_secret) - offsetof(SrpContext, modulus) ==
                  7 * sizeof(BigNum),
              "the eight numbers in a row");
static_assert(offsetof(SrpContext, shared_secret) < offsetof(SrpContext, method) &&
              offsetof(SrpContext, method) < offsetof(SrpContext, method_state) &&
              offsetof(SrpContext, method_state) < offsetof(SrpContext, group_check) &&
              offsetof(SrpContext, group_check) < offsetof(SrpContext, identity_lookup));
// With 8-byte pointers, make_response sits at offset 72.
static_assert(offsetof(SrpMethod, name) == 0 &&
                  offsetof(SrpMethod, make_response) == 9 * sizeof(void*),
              "ten slots in order, no padding");

namespace {

// Releases everything the context owns except the method state, in the order
// the context lists it, then the wiped record. Safe on a context whose
// strings were never created.
void release_context(SrpContext* context) {
    bytestring_free_wiped(context->identity);
    bignum_free(&context->modulus, &context->generator);
    bytestring_free_wiped(context->salt);
    bignum_free(&context->verifier, &context->password_key, &context->public_value,
                &context->secret_exponent, &context->scrambler, &context->shared_secret);
    bytestring_free_wiped(context->proof_extra);
    // Comes after the frees, which still need the pointers held in the record.
    secure_wipe(context, sizeof *context);
    platform_release(context);
}

}  // namespace

SrpContext* srp_context_new(const SrpMethod* method) {
    if (method == nullptr) return nullptr;
    auto* context = static_cast<SrpContext*>(platform_alloc(sizeof(SrpContext)));
    if (context == nullptr) return nullptr;
    context->flags = 0;
    context->identity = bytestring_new(nullptr);
    // Null marks that no group has been set yet; server_accept_password relies on it.
    context->salt = nullptr;
    context->proof_extra = bytestring_new(nullptr);
    bignum_init(&context->modulus, &context->generator, &context->verifier, &context->password_key,
                &context->public_value, &context->secret_exponent, &context->scrambler,
                &context->shared_secret);
    context->method = method;
    context->method_state = nullptr;
    context->group_check = nullptr;
    context->identity_lookup = nullptr;
    // Tested only after bignum_init, because release_context also frees the numbers.
    if (context->identity == nullptr || context->proof_extra == nullptr) {
        release_context(context);
        return nullptr;
    }
    // Teardown does not run on this path, so a setup that fails must release whatever it allocated
    // itself.
    if (method->setup != nullptr && method->setup(context) != 0) {
        release_context(context);
        return nullptr;
    }
    return context;
}

int32_t srp_context_free(SrpContext* context) {
    if (context == nullptr) return 0;
    // Must come first: the method state is reached through the context, and release_context does
    // not free it.
    if (context->method->teardown != nullptr) (void)context->method->teardown(context);
    release_context(context);
    return 0;
}

int32_t srp_set_identity(SrpContext* context, const uint8_t* identity, int32_t length) {
    if (identity == nullptr && length > 0) return -1;
    if (bytestring_assign(context->identity, identity, length) < 0) return -1;
    if (SrpIdentityLookup* lookup = context->identity_lookup) {
        // The lookup sees the identity already stored, and its nonzero result goes back unchanged,
        // so callers may get values other than -1.
        if (int32_t rc = lookup->methods->lookup(lookup, context, context->identity); rc != 0)
            return rc;
    }
    return 0;
}

int32_t srp_set_password(SrpContext* context, const uint8_t* password, int32_t length) {
    // Unlike setup and teardown, this slot is called without a null test, so a method has to fill
    // it.
    return context->method->accept_password(context, password, length);
}
