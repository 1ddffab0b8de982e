// SPDX-License-Identifier: MIT
#include "statichex/pairing/image_server.h"

#include <cstring>

#include "platform/platform.h"
#include "srp/srp.h"
#include "verifier/verifier.h"

namespace statichex_tool {

// Plays the device half of an SRP-6a exchange through the engine's method table, then runs it
// against an SrpClient to show that a salt and verifier fit a setup code. The context built by
// open carries the state from step to step, so open must succeed before any other method is
// called. Engine outputs stay in members until destruction, while callers get copies. Because each
// pointer starts null, an object can be destroyed after any step, even a failed one.
ImageServer::~ImageServer() {
    for (ByteString* s : {public_, key_, response_}) {
        if (s != nullptr) bytestring_free_wiped(s);
    }
    if (context_ != nullptr) srp_context_free(context_);
}

bool ImageServer::open(std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                       std::string* error) {
    // Later failures return with context_ still set. The destructor frees it, so no branch below
    // cleans up.
    context_ = srp_context_new(&srp6a_server_method);
    if (context_ == nullptr) {
        *error = "the SRP context cannot be created";
        return false;
    }
    if (srp_set_identity(context_, VERIFIER_IDENTITY, VERIFIER_IDENTITY_LENGTH) != 0) {
        *error = "the engine refuses the identity";
        return false;
    }
    if (srp_set_group(context_, GROUP_3072_MODULUS, SRP_MODULUS_SIZE, GROUP_3072_GENERATOR, 1,
                      salt.data(), static_cast<int32_t>(salt.size())) != 0) {
        *error = "the engine refuses the group and salt";
        return false;
    }
    if (context_->method->accept_verifier(context_, verifier.data(),
                                          static_cast<int32_t>(verifier.size())) != 0) {
        *error = "the engine refuses the verifier";
        return false;
    }
    return true;
}

bool ImageServer::make_public(std::vector<uint8_t>* server_public) {
    if (context_->method->make_public(context_, &public_) != 0) return false;
    // A copy, so the caller's B can outlive this object.
    server_public->assign(public_->data, public_->data + public_->length);
    return true;
}

bool ImageServer::compute_key(std::span<const uint8_t> client_public, SrpDigest* key) {
    // Checked before the narrowing cast below: 384 bytes go on to the engine, 385 are refused
    // here. An empty A is passed on, for the engine to judge.
    if (client_public.size() > SRP_MODULUS_SIZE) return false;
    // A zero-length A still needs a readable pointer.
    static constexpr uint8_t none = 0;
    const uint8_t* data = client_public.empty() ? &none : client_public.data();
    if (context_->method->compute_key(context_, &key_, data,
                                      static_cast<int32_t>(client_public.size())) != 0) {
        return false;
    }
    // The copy below has a fixed size, so a shorter engine key would be read past its end.
    if (key_->length != static_cast<int32_t>(SRP_DIGEST_SIZE)) return false;
    std::memcpy(key->data(), key_->data, SRP_DIGEST_SIZE);
    return true;
}

bool ImageServer::check_proof(std::span<const uint8_t> proof) {
    static constexpr uint8_t none = 0;
    const uint8_t* data = proof.empty() ? &none : proof.data();
    return context_->method->check_proof(context_, data, static_cast<int32_t>(proof.size())) == 0;
}

bool ImageServer::make_response(SrpDigest* response) {
    // The order matters: response_ is looked at only once the engine has reported success.
    if (context_->method->make_response(context_, &response_) != 0 ||
        response_->length != static_cast<int32_t>(SRP_DIGEST_SIZE)) {
        return false;
    }
    std::memcpy(response->data(), response_->data, SRP_DIGEST_SIZE);
    return true;
}

ExchangeFailure check_exchange(std::span<const uint8_t> salt, std::span<const uint8_t> verifier,
                               uint32_t setup_code, bool full_proof) {
    ImageServer server;
    SrpClient client;
    std::string error;
    std::vector<uint8_t> server_public;
    SrpDigest server_key{};
    SrpDigest response{};
    const char* form = full_proof ? " (full proof M1)" : " (short proof)";
    if (!server.open(salt, verifier, &error)) return {error};
    // The second field marks a machine failure. The other returns leave it false, which blames the
    // salt, verifier or code.
    if (!server.make_public(&server_public)) return {"the engine cannot compute B", true};
    if (!client.start()) return {"the client cannot compute A", true};
    if (!client.finish(salt, server_public, setup_code)) return {"the client refuses B"};
    if (!server.compute_key(client.public_value(), &server_key)) return {"the engine refuses A"};
    const bool keys_match = server_key == client.key();
    // Wiped before the result is tested, so the mismatch return leaves no key behind. The client
    // wipes its own copy when destroyed.
    secure_wipe(server_key.data(), server_key.size());
    if (!keys_match) return {std::string("the shared keys differ") + form};
    if (!server.check_proof(full_proof ? client.full_proof() : client.short_proof())) {
        return {std::string("the engine rejects the client's proof") + form};
    }
    if (!server.make_response(&response)) return {"the engine gives no response"};
    // The expected response must follow the proof that was sent, since the full one also hashes
    // M1. Mixing the two forms would fail a good exchange.
    if (response != (full_proof ? client.full_response() : client.short_response())) {
        return {std::string("the engine's response is not the expected one") + form};
    }
    return {};
}

}  // namespace statichex_tool
