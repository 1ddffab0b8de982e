// The SRP-6a engine: counted byte strings, the SRP context with its method
// table and built-in group, and the SRP-6a server method (SHA-512).
#pragma once

#include <atomic>
#include <cstdint>

#include "bignum/bignum.h"
#include "sha512/sha512.h"

// ---- Counted byte strings ------------------------------------------------

struct ByteStringAllocator {
    void* (*allocate)(int32_t size);
    void (*release)(void* block);
};

// The built-in allocator over the platform heap; its entries are filled by a
// static initialiser when the library is loaded.
extern ByteStringAllocator heap_allocator;
// The process-wide default; empty at load, set to &heap_allocator by the
// first string created without an allocator. Every writer stores the same
// value; the slot is atomic so that concurrent first uses are no data race.
extern std::atomic<ByteStringAllocator*> default_allocator;
// The one zero byte that every string without a buffer points at. Never
// written, never released.
extern uint8_t bytestring_empty_data;

struct ByteString {
    uint8_t* data;       // own buffer, or &bytestring_empty_data; never null
    int32_t length;      // bytes in use; data[length] == 0 when capacity > 0
    int32_t capacity;    // 0 exactly when data is &bytestring_empty_data
    int32_t refcount;    // holders; 1 at creation
    ByteStringAllocator* allocator;
};

ByteString* bytestring_new(ByteStringAllocator* allocator);
[[nodiscard]] int32_t bytestring_reserve(ByteString* string, int32_t n);
[[nodiscard]] int32_t bytestring_assign(ByteString* string, const void* source, int32_t n);
[[nodiscard]] int32_t bytestring_resize(ByteString* string, int32_t n);
void bytestring_free(ByteString* string);
void bytestring_free_wiped(ByteString* string);

// ---- SRP context, method table and group ---------------------------------

struct SrpContext;

struct SrpMethod {
    const char* name;
    int32_t (*setup)(SrpContext* context);
    int32_t (*teardown)(SrpContext* context);
    int32_t (*accept_group)(SrpContext* context, const uint8_t* modulus, int32_t modulus_length,
                            const uint8_t* generator, int32_t generator_length,
                            const uint8_t* salt, int32_t salt_length);
    int32_t (*accept_verifier)(SrpContext* context, const uint8_t* verifier, int32_t length);
    int32_t (*accept_password)(SrpContext* context, const uint8_t* password, int32_t length);
    int32_t (*make_public)(SrpContext* context, ByteString** out);
    int32_t (*compute_key)(SrpContext* context, ByteString** out, const uint8_t* peer_public,
                           int32_t peer_public_length);
    int32_t (*check_proof)(SrpContext* context, const uint8_t* proof, int32_t length);
    int32_t (*make_response)(SrpContext* context, ByteString** out);
};

using SrpGroupCheck = int32_t (*)(SrpContext* context, const uint8_t* modulus,
                                  int32_t modulus_length, const uint8_t* generator,
                                  int32_t generator_length);

struct SrpIdentityLookup;
struct SrpIdentityLookupMethods {
    const char* name;
    int32_t (*init)(SrpIdentityLookup* lookup);
    int32_t (*finish)(SrpIdentityLookup* lookup);
    int32_t (*lookup)(SrpIdentityLookup* lookup, SrpContext* context, ByteString* identity);
};
struct SrpIdentityLookup {
    const SrpIdentityLookupMethods* methods;
};

// Option bits of SrpContext::flags.
enum : uint32_t {
    pad_to_modulus = 2,
};

struct SrpContext {
    uint32_t flags;
    ByteString* identity;
    ByteString* salt;
    ByteString* proof_extra;
    BigNum modulus;
    BigNum generator;
    BigNum verifier;
    BigNum password_key;
    BigNum public_value;
    BigNum secret_exponent;
    BigNum scrambler;
    BigNum shared_secret;
    const SrpMethod* method;
    void* method_state;
    SrpGroupCheck group_check;
    SrpIdentityLookup* identity_lookup;
};

extern const uint8_t GROUP_3072_MODULUS[384];
extern const uint8_t GROUP_3072_GENERATOR[1];
constexpr int32_t GROUP_MIN_MODULUS_BITS = 512;

SrpContext* srp_context_new(const SrpMethod* method);
int32_t srp_context_free(SrpContext* context);
[[nodiscard]] int32_t srp_set_identity(SrpContext* context, const uint8_t* identity, int32_t length);
[[nodiscard]] int32_t srp_set_group(SrpContext* context, const uint8_t* modulus, int32_t modulus_length,
                                    const uint8_t* generator, int32_t generator_length,
                                    const uint8_t* salt, int32_t salt_length);
[[nodiscard]] int32_t srp_set_password(SrpContext* context, const uint8_t* password, int32_t length);

int32_t bignum_byte_size(const BigNum* x);
int32_t bignum_to_bytes(const BigNum* x, uint8_t* buffer, int32_t length);
[[nodiscard]] int32_t bignum_to_bytestring(const BigNum* x, ByteString* string);
[[nodiscard]] int32_t bignum_to_bytestring_fixed(const BigNum* x, ByteString* string, int32_t length);

// ---- SRP-6a server method ------------------------------------------------

struct SrpServerState {
    Sha512Context full_response_hash;
    Sha512Context full_proof_hash;
    Sha512Context short_response_hash;
    Sha512Context short_proof_hash;
    uint8_t key[SHA512_DIGEST_SIZE];
    uint8_t response[SHA512_DIGEST_SIZE];
};

extern const SrpMethod srp6a_server_method;
