// SPDX-License-Identifier: MIT
// The SRP-6a server's key exchange on a hostile peer: arbitrary public
// values A (any length up to two bytes beyond the modulus, any value) and
// arbitrary proofs, against GMP and libcrypto. In a 512-bit group, so that
// each input costs a few small exponentiations.
//
// Checked on every input: an A longer than the modulus is refused and
// changes nothing (a good A is then still taken); an A for which
// A * (v^u mod N) mod N is 0, 1 or N - 1 is refused and ends the exchange;
// any other A gives u = H(pad(A) | pad(B)) and K = H(bytes(S)) with
// S = (A * v^u)^b mod N; a proof is accepted exactly when it is the short
// proof H(bytes(B) | K) or M1, and answered with H(A | K) or H(A | M1 | K).
//
// Input: a mode byte (bits 0-1: the proof is the input's rest, the short
// proof, M1, or M1 cut to 63 bytes), a length byte for A (taken mod L + 3),
// then A's bytes, then the proof bytes.
#include <gmp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "fuzz_check.h"
#include "srp/srp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sha512(std::initializer_list<Bytes> parts) {
    Bytes message;
    for (const Bytes& p : parts) message.insert(message.end(), p.begin(), p.end());
    Bytes digest(64);
    SHA512(message.data(), message.size(), digest.data());
    return digest;
}

struct Z {
    Z() { mpz_init(v); }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
    void from_bytes(const Bytes& b) {
        if (b.empty()) {
            mpz_set_ui(v, 0);
        } else {
            mpz_import(v, b.size(), 1, 1, 1, 0, b.data());
        }
    }
    void from(const BigNum* x) {
        mpz_import(v, static_cast<size_t>(x->limb_count), -1, sizeof(uint32_t), 0, 0, x->limbs);
    }
    Bytes bytes() const {
        Bytes out((mpz_sizeinbase(v, 2) + 7) / 8);
        size_t count = 0;
        if (mpz_sgn(v) != 0) mpz_export(out.data(), &count, 1, 1, 1, 0, v);
        out.resize(count);
        return out;
    }
    Bytes padded(size_t length) const {
        Bytes raw = bytes();
        Bytes out(length - raw.size(), 0);
        out.insert(out.end(), raw.begin(), raw.end());
        return out;
    }
    mpz_t v;
};

const Bytes kIdentity = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};
const Bytes kPassword = {'1', '2', '3', '-', '4', '5', '-', '6', '7', '8'};
const Bytes kSalt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Bytes kGenerator = {5};

// The smallest prime above 2^511 + 2^100.
const Bytes& modulus_bytes() {
    static const Bytes n = [] {
        Z z;
        mpz_setbit(z.v, 511);
        mpz_setbit(z.v, 100);
        mpz_nextprime(z.v, z.v);
        return z.bytes();
    }();
    return n;
}

Bytes content(const ByteString* s) {
    return s == nullptr ? Bytes{} : Bytes(s->data, s->data + s->length);
}

struct Server {
    SrpContext* context = nullptr;
    ByteString* b_out = nullptr;
    ByteString* k_out = nullptr;
    ByteString* r_out = nullptr;
    Server() {
        const Bytes& n = modulus_bytes();
        context = srp_context_new(&srp6a_server_method);
        FUZZ_CHECK(context != nullptr);
        FUZZ_CHECK(srp_set_identity(context, kIdentity.data(), 10) == 0);
        FUZZ_CHECK(srp_set_group(context, n.data(), static_cast<int32_t>(n.size()),
                                 kGenerator.data(), 1, kSalt.data(), 16) == 0);
        FUZZ_CHECK(srp_set_password(context, kPassword.data(), 10) == 0);
        FUZZ_CHECK(context->method->make_public(context, &b_out) == 0);
    }
    ~Server() {
        bytestring_free_wiped(b_out);
        bytestring_free_wiped(k_out);
        bytestring_free_wiped(r_out);
        srp_context_free(context);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    int32_t compute_key(const Bytes& a) {
        return context->method->compute_key(context, &k_out, a.data(),
                                            static_cast<int32_t>(a.size()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const Bytes& n_bytes = modulus_bytes();
    const size_t L = n_bytes.size();
    const uint8_t mode = data[0];
    size_t a_length = data[1] % (L + 3);
    if (a_length > size - 2) a_length = size - 2;
    const Bytes a(data + 2, data + 2 + a_length);
    const Bytes fuzz_proof(data + 2 + a_length, data + size);

    Server server;
    const Bytes b_bytes = content(server.b_out);
    if (a.size() > L) {
        FUZZ_CHECK(server.compute_key(a) == -1);
        // Nothing was absorbed: the exchange goes on with a good A.
        const Bytes good = {2};
        FUZZ_CHECK(server.compute_key(good) == 0);
        return 0;
    }

    Z n, v, u, b, t, s;
    n.from_bytes(n_bytes);
    const int32_t result = server.compute_key(a);
    v.from(&server.context->verifier);
    b.from(&server.context->secret_exponent);
    Z a_value, b_value;
    a_value.from_bytes(a);
    b_value.from_bytes(b_bytes);
    u.from_bytes(sha512({a_value.padded(L), b_value.padded(L)}));
    mpz_powm(t.v, v.v, u.v, n.v);
    mpz_mul(t.v, t.v, a_value.v);
    mpz_mod(t.v, t.v, n.v);
    Z n_minus_one;
    mpz_sub_ui(n_minus_one.v, n.v, 1);
    const bool degenerate = mpz_cmp_ui(t.v, 1) <= 0 || mpz_cmp(t.v, n_minus_one.v) == 0;
    if (degenerate) {
        FUZZ_CHECK(result == -1);
        const Bytes any(64, 0);
        FUZZ_CHECK(server.context->method->check_proof(server.context, any.data(), 64) == -1);
        FUZZ_CHECK(server.context->method->make_response(server.context, &server.r_out) == -1);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    Z u_server;
    u_server.from(&server.context->scrambler);
    FUZZ_CHECK(mpz_cmp(u_server.v, u.v) == 0);
    mpz_powm(s.v, t.v, b.v, n.v);
    const Bytes key = sha512({s.bytes()});
    FUZZ_CHECK(content(server.k_out) == key);

    const Bytes short_proof = sha512({b_bytes, key});
    const Bytes hn = sha512({n_bytes});
    const Bytes hg = sha512({kGenerator});
    Bytes hn_xor_hg(64);
    for (size_t i = 0; i < 64; ++i) hn_xor_hg[i] = hn[i] ^ hg[i];
    const Bytes m1 = sha512({hn_xor_hg, sha512({kIdentity}), kSalt, a, b_bytes, key});
    Bytes proof;
    switch (mode & 3) {
        case 0:
            proof = fuzz_proof;
            break;
        case 1:
            proof = short_proof;
            break;
        case 2:
            proof = m1;
            break;
        default:
            proof.assign(m1.begin(), m1.end() - 1);
            break;
    }
    const int32_t checked = server.context->method->check_proof(server.context, proof.data(),
                                                                static_cast<int32_t>(proof.size()));
    const int32_t responded = server.context->method->make_response(server.context, &server.r_out);
    if (proof == short_proof) {
        FUZZ_CHECK(checked == 0 && responded == 0);
        FUZZ_CHECK(content(server.r_out) == sha512({a, key}));
    } else if (proof == m1) {
        FUZZ_CHECK(checked == 0 && responded == 0);
        FUZZ_CHECK(content(server.r_out) == sha512({a, m1, key}));
    } else {
        FUZZ_CHECK(checked == -1 && responded == -1);
        FUZZ_CHECK(server.r_out == nullptr || server.r_out->length == 0);
    }
    return 0;
}
