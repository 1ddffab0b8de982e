// SPDX-License-Identifier: MIT
// Internals of the SRP engine shared between its source files.
#pragma once

#include <cstdint>

#include "srp/srp.h"

// Holds a temporary string (a new one, or the one given, possibly null) and
// frees it, wiped, on every path out of the scope. Never a field of a public
// struct.
struct ScopedByteString {
    ByteString* string;
    ScopedByteString() : string(bytestring_new(nullptr)) {}
    explicit ScopedByteString(ByteString* taken) : string(taken) {}
    ~ScopedByteString() { bytestring_free_wiped(string); }
    ScopedByteString(const ScopedByteString&) = delete;
    ScopedByteString& operator=(const ScopedByteString&) = delete;
};

// The built-in group's generator and prime as a comb table (BigNumComb in
// bignum.h), generated at build time from GROUP_3072_MODULUS and
// GROUP_3072_GENERATOR by srp_group_comb_gen.cpp: g^x for the verifier and
// g^b for the public value go through bignum_exp_mod_comb with it, which
// falls back to bignum_exp_mod for any other group.
extern const BigNumComb GROUP_3072_COMB;

// The key-exchange slots of srp6a_server_method (contracts in srp.h).
[[nodiscard]] int32_t srp6a_server_make_public(SrpContext* context, ByteString** out);
[[nodiscard]] int32_t srp6a_server_compute_key(SrpContext* context, ByteString** out,
                                               const uint8_t* peer_public,
                                               int32_t peer_public_length);
[[nodiscard]] int32_t srp6a_server_check_proof(SrpContext* context, const uint8_t* proof,
                                               int32_t length);
[[nodiscard]] int32_t srp6a_server_make_response(SrpContext* context, ByteString** out);

// The server state of a context, or null when setup has not run.
inline SrpServerState* srp6a_server_state(SrpContext* context) {
    return static_cast<SrpServerState*>(context->method_state);
}
