// SPDX-License-Identifier: MIT
// The device's side of one SRP-6a exchange, run by the library's engine
// (srp6a_server_method) from an image's salt and verifier: the identity
// "Pair-Setup" and the built-in group. One object runs one exchange, in the
// order make_public, compute_key, check_proof, make_response.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "statichex/pairing/srp_client.h"

// The library's engine types, kept out of this header.
struct SrpContext;
struct ByteString;

namespace statichex_tool {

class ImageServer {
   public:
    ImageServer() = default;
    ~ImageServer();  // the context and every output are wiped and released
    ImageServer(const ImageServer&) = delete;
    ImageServer& operator=(const ImageServer&) = delete;

    // Creates the context and gives it identity, group, salt and verifier.
    // Returns false with the failing step in *error.
    [[nodiscard]] bool open(std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                            std::string* error);
    // B, big-endian without leading zeros.
    [[nodiscard]] bool make_public(std::vector<uint8_t>* server_public);
    // False when the engine refuses A (longer than the modulus, or A*v^u mod
    // N in {0, 1, N - 1}); the exchange is then over.
    [[nodiscard]] bool compute_key(std::span<const uint8_t> client_public, SrpDigest* key);
    // False when the proof is neither the short proof nor M1.
    [[nodiscard]] bool check_proof(std::span<const uint8_t> proof);
    [[nodiscard]] bool make_response(SrpDigest* response);

   private:
    SrpContext* context_ = nullptr;
    ByteString* public_ = nullptr;
    ByteString* key_ = nullptr;
    ByteString* response_ = nullptr;
};

// How a full exchange failed: what failed, and whether the machine failed
// it (the random source or memory) rather than the static data.
struct ExchangeFailure {
    std::string reason;  // empty: the exchange succeeded
    bool internal = false;
};

// One full exchange between the engine, holding only salt and verifier, and
// a client holding only setup_code; full_proof chooses which proof the
// client sends (M1, or the short proof). Returns the failure, or an empty
// reason when the keys agree, the proof is taken and the response is the
// expected one.
ExchangeFailure check_exchange(std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                               uint32_t setup_code, bool full_proof);

}  // namespace statichex_tool
