// SPDX-License-Identifier: MIT
// The client side of SRP-6a as a device's pairing partner runs it, written
// with the library's BigNum and SHA-512: the identity "Pair-Setup", the
// password "123-45-678" formed from the setup code, the built-in 3072-bit
// group with g = 5, H = SHA-512.
//
//   k  = H(N | pad(g))            u = H(pad(A) | pad(B))
//   x  = H(s | H(I | ":" | P))    v = g^x mod N
//   S  = (B - k*v)^(a + u*x) mod N,  K = H(bytes(S))
//   short proof = H(bytes(B) | K)
//   M1 = H(H(N) XOR H(g) | H(I) | s | A | bytes(B) | K)
//   responses: H(A | K) to the short proof, H(A | M1 | K) to M1
//
// pad() is 384 bytes big-endian, bytes() without leading zeros, and H(g)
// hashes the single byte 05. Secrets (a, x, S, K) are wiped when the client
// goes away.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "bignum/bignum.h"
#include "sha512/sha512.h"
#include "srp/srp.h"

namespace statichex_tool {

constexpr size_t SRP_MODULUS_SIZE = sizeof GROUP_3072_MODULUS;
constexpr size_t SRP_DIGEST_SIZE = SHA512_DIGEST_SIZE;
using SrpDigest = std::array<uint8_t, SRP_DIGEST_SIZE>;

// v = g^x mod N for salt and setup code, as 384 big-endian bytes. Returns
// false when memory runs out, or for a setup code above SETUP_CODE_MAX
// (which has no password).
[[nodiscard]] bool srp_client_verifier(std::span<const uint8_t> salt, uint32_t setup_code,
                                       std::array<uint8_t, SRP_MODULUS_SIZE>* verifier);

// Whether verifier is g^x mod N for salt and setup code: the check that a
// stored verifier belongs to its code. False when it does not, and false,
// with *computed false when given, when it cannot be computed (memory ran
// out, or a setup code above SETUP_CODE_MAX).
[[nodiscard]] bool srp_verifier_matches(std::span<const uint8_t> salt,
                                        std::span<const uint8_t> verifier, uint32_t setup_code,
                                        bool* computed = nullptr);

class SrpClient {
   public:
    SrpClient();
    ~SrpClient();
    SrpClient(const SrpClient&) = delete;
    SrpClient& operator=(const SrpClient&) = delete;

    // Draws the secret a (32 random bytes) and computes A = g^a mod N.
    // Returns false when the random source or the arithmetic fails.
    [[nodiscard]] bool start();
    // bytes(A), as the client sends it.
    const std::vector<uint8_t>& public_value() const { return a_bytes_; }

    // Takes the server's salt and B (big-endian, any length up to 384) and
    // derives the key, both proofs and both expected responses. Returns false
    // for a B that is 0 mod N or longer than the modulus (the exchange must
    // then stop), or when the arithmetic fails.
    [[nodiscard]] bool finish(std::span<const uint8_t> salt, std::span<const uint8_t> server_public,
                              uint32_t setup_code);

    const SrpDigest& key() const { return key_; }
    const SrpDigest& short_proof() const { return short_proof_; }
    const SrpDigest& full_proof() const { return full_proof_; }
    const SrpDigest& short_response() const { return short_response_; }
    const SrpDigest& full_response() const { return full_response_; }

   private:
    BigNum secret_;
    BigNum public_;
    std::vector<uint8_t> a_bytes_;
    SrpDigest key_{};
    SrpDigest short_proof_{};
    SrpDigest full_proof_{};
    SrpDigest short_response_{};
    SrpDigest full_response_{};
};

}  // namespace statichex_tool
