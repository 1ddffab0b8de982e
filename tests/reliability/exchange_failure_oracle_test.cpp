// SPDX-License-Identifier: MIT
// A whole SRP-6a key exchange, from srp_context_new to srp_context_free,
// with every allocation failed in turn until the exchange succeeds: each
// failure is a -1 (or no context) from the step that met it, nothing leaks,
// and every block the engine released was all zeros. The sweep runs in a
// 512-bit group, the smallest the engine takes, so that its hundreds of
// exchanges stay quick; the allocations are the same as in the built-in
// group, which runs the exchange once. The client side is computed
// independently with GMP and libcrypto.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "srp/srp.h"
#include "srp/srp_oracle.h"
#include "support/test_heap.h"

namespace {

using oracle::Bytes;
using oracle::Mpz;

const Bytes kIdentity = oracle::bytes_of("Pair-Setup");
const Bytes kPassword = oracle::bytes_of("123-45-678");
const Bytes kSalt = {0x5A, 0x11, 0x7E, 0x00, 0x42, 0x99, 0xC3, 0x08,
                     0x1D, 0xF0, 0x66, 0x27, 0xB4, 0x3E, 0x81, 0x0C};
// The server's twelve draws of b, and the client's secret a.
const std::vector<uint32_t> kServerDraws = {0x01234567u, 0x89ABCDEFu, 0x0F1E2D3Cu, 0x4B5A6978u,
                                            0x8796A5B4u, 0xC3D2E1F0u, 0x13579BDFu, 0x2468ACE0u,
                                            0xFEDCBA98u, 0x76543210u, 0xA5A5A5A5u, 0x5A5A5A5Au};
const Bytes kClientSecret = oracle::bytes_of("client secret exponent a, 32 b.");

Bytes content(const ByteString* s) {
    return s == nullptr ? Bytes{} : Bytes(s->data, s->data + s->length);
}

// The smallest prime above 2^511 + 2^100: a 64-byte modulus.
Bytes small_modulus() {
    Mpz n;
    mpz_setbit(n.get(), 511);
    mpz_setbit(n.get(), 100);
    mpz_nextprime(n.get(), n.get());
    return n.bytes();
}

const Bytes kBuiltInModulus(GROUP_3072_MODULUS, GROUP_3072_MODULUS + 384);

// What one run of the server produced, and where it stopped.
struct ServerRun {
    int failed_step = 0;  // 0: the whole exchange succeeded
    Bytes public_value, key, response;
};

// The server's side: the calls a user of the engine makes, in order.
ServerRun run_server(const Bytes& modulus, const Bytes& a_bytes, const Bytes& proof) {
    ServerRun run;
    ScopedRandomSource random(kServerDraws);
    SrpContext* context = srp_context_new(&srp6a_server_method);
    if (context == nullptr) {
        run.failed_step = 1;
        return run;
    }
    const SrpMethod* m = context->method;
    ByteString* b_out = nullptr;
    ByteString* k_out = nullptr;
    ByteString* r_out = nullptr;
    const auto length = [](const Bytes& b) { return static_cast<int32_t>(b.size()); };
    if (srp_set_identity(context, kIdentity.data(), length(kIdentity)) != 0) {
        run.failed_step = 2;
    } else if (srp_set_group(context, modulus.data(), length(modulus), GROUP_3072_GENERATOR, 1,
                             kSalt.data(), length(kSalt)) != 0) {
        run.failed_step = 3;
    } else if (srp_set_password(context, kPassword.data(), length(kPassword)) != 0) {
        run.failed_step = 4;
    } else if (m->make_public(context, &b_out) != 0) {
        run.failed_step = 5;
    } else if (m->compute_key(context, &k_out, a_bytes.data(), length(a_bytes)) != 0) {
        run.failed_step = 6;
    } else if (!proof.empty() && m->check_proof(context, proof.data(), length(proof)) != 0) {
        run.failed_step = 7;
    } else if (!proof.empty() && m->make_response(context, &r_out) != 0) {
        run.failed_step = 8;
    }
    run.public_value = content(b_out);
    run.key = content(k_out);
    run.response = content(r_out);
    bytestring_free_wiped(b_out);
    bytestring_free_wiped(k_out);
    bytestring_free_wiped(r_out);
    srp_context_free(context);
    return run;
}

// The client's side of SRP-6a with SHA-512, k and u over padded values.
struct Client {
    explicit Client(const Bytes& modulus)
        : n(Mpz::from_bytes(modulus)),
          size(modulus.size()),
          a_bytes(oracle::powm(g, a, n).bytes()) {}
    Mpz n;
    size_t size;
    Mpz g = Mpz(oracle::GROUP_3072_GENERATOR);
    Mpz a = Mpz::from_bytes(kClientSecret);
    Bytes a_bytes;
    Bytes key, proof, response;

    // Takes the server's B; fills K, M1 and the response it expects.
    void receive(const Bytes& b_bytes) {
        const Bytes n_bytes = n.bytes();
        const Bytes g_pad = g.padded(size);
        const Mpz k = Mpz::from_bytes(oracle::sha512({n_bytes, g_pad}));
        const Mpz b = Mpz::from_bytes(b_bytes);
        const Mpz u = Mpz::from_bytes(
            oracle::sha512({Mpz::from_bytes(a_bytes).padded(size), b.padded(size)}));
        const Mpz x = oracle::password_key(kSalt, kIdentity, kPassword);
        // S = (B - k g^x)^(a + u x) mod N
        Mpz base, exponent;
        const Mpz gx = oracle::powm(g, x, n);
        mpz_mul(base.get(), k.get(), gx.get());
        mpz_sub(base.get(), b.get(), base.get());
        mpz_mod(base.get(), base.get(), n.get());
        mpz_mul(exponent.get(), u.get(), x.get());
        mpz_add(exponent.get(), exponent.get(), a.get());
        const Mpz s = oracle::powm(base, exponent, n);
        key = oracle::sha512({s.bytes()});
        const Bytes hn = oracle::sha512({n_bytes});
        const Bytes hg = oracle::sha512({g.bytes()});
        Bytes hn_xor_hg(64);
        for (size_t i = 0; i < 64; ++i) hn_xor_hg[i] = hn[i] ^ hg[i];
        proof =
            oracle::sha512({hn_xor_hg, oracle::sha512({kIdentity}), kSalt, a_bytes, b_bytes, key});
        response = oracle::sha512({a_bytes, proof, key});
    }
};

// One exchange in a group: the server agrees with the client, and every
// block released on the way was wiped.
ServerRun checked_exchange(const Bytes& modulus, Client* client, long* allocations) {
    {
        const ServerRun first = run_server(modulus, client->a_bytes, {});
        EXPECT_EQ(first.failed_step, 0);
        client->receive(first.public_value);
        EXPECT_EQ(first.key, client->key);
    }
    ScopedTestHeap heap;
    ServerRun run = run_server(modulus, client->a_bytes, client->proof);
    *allocations = heap.allocations();
    EXPECT_EQ(run.failed_step, 0);
    EXPECT_EQ(run.key, client->key);
    EXPECT_EQ(run.response, client->response);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
    EXPECT_GT(heap.releases(), 20);
    return run;
}

TEST(ExchangeFailureTest, BuiltInGroupExchangeReleasesEverythingWiped) {
    Client client(kBuiltInModulus);
    long allocations = 0;
    checked_exchange(kBuiltInModulus, &client, &allocations);
}

TEST(ExchangeFailureTest, WholeExchangeFailsCleanlyAtEveryAllocation) {
    const Bytes modulus = small_modulus();
    ASSERT_EQ(modulus.size(), 64u);
    Client client(modulus);
    long allocations = 0;
    checked_exchange(modulus, &client, &allocations);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(allocations, 20);

    std::vector<int> steps_hit(9, 0);
    for (long k = 1; k <= allocations + 1; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        ScopedTestHeap heap;
        heap.fail_at(k);
        const ServerRun run = run_server(modulus, client.a_bytes, client.proof);
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
        if (heap.failed_allocations() == 0) {
            EXPECT_EQ(k, allocations + 1);
            EXPECT_EQ(run.failed_step, 0);
            EXPECT_EQ(run.response, client.response);
            break;
        }
        ASSERT_LE(k, allocations);
        // A failed allocation is never a success, and no step after the
        // failing one has run, so no later output exists.
        EXPECT_NE(run.failed_step, 0);
        if (run.failed_step <= 6) {
            EXPECT_TRUE(run.response.empty());
        }
        steps_hit[static_cast<size_t>(run.failed_step)]++;
    }
    // The allocating steps each met a failure: context, identity, group,
    // password, public value and key.
    for (int step = 1; step <= 6; ++step)
        EXPECT_GT(steps_hit[static_cast<size_t>(step)], 0) << step;
}

}  // namespace
