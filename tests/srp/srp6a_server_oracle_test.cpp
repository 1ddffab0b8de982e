// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "srp/srp.h"
#include "srp/srp_oracle.h"
#include "support/test_heap.h"

namespace {

using oracle::Bytes;
using oracle::Mpz;

// Sizes the buffer with bignum_byte_size first, so the result is big-endian with no leading zeros,
// and a zero number gives an empty vector. The returned length must equal the buffer size.
Bytes number_bytes(const BigNum* x) {
    Bytes out(static_cast<size_t>(bignum_byte_size(x)));
    EXPECT_EQ(bignum_to_bytes(x, out.data(), static_cast<int32_t>(out.size())),
              static_cast<int32_t>(out.size()));
    return out;
}

// Owns one server context for the length of a scope. The destructor frees it also when a failed
// ASSERT leaves the test early.
struct Server {
    SrpContext* c = srp_context_new(&srp6a_server_method);
    ~Server() { (void)srp_context_free(c); }
    // Must run before srp_set_password, which hashes the stored identity and salt and raises the
    // stored generator to the result.
    void set_up(const Bytes& identity, const Bytes& salt) {
        // data() of an empty vector may be null, and srp_set_group answers -1 for a null salt, so
        // an empty salt points here with length 0.
        static constexpr uint8_t no_bytes[1] = {};
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(srp_set_identity(c, identity.data(), static_cast<int32_t>(identity.size())), 0);
        // An empty salt is still given: its pointer is not null.
        ASSERT_EQ(
            srp_set_group(c, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1,
                          salt.empty() ? no_bytes : salt.data(), static_cast<int32_t>(salt.size())),
            0);
    }
};

TEST(Srp6aServerOracleTest, BuiltInModulusIsTheRfcPrime) {
    EXPECT_EQ(Bytes(GROUP_3072_MODULUS, GROUP_3072_MODULUS + 384),
              oracle::group_modulus().padded(384));
    // GMP returns 0 here for a proven composite and 1 or 2 for a probable or certain prime.
    EXPECT_NE(mpz_probab_prime_p(oracle::group_modulus().get(), 25), 0);
}

// Sends each case through the public calls and compares with the oracle. x is compared before v,
// so a wrong hash input can be told from a wrong exponentiation.
TEST(Srp6aServerOracleTest, PasswordGivesTheIndependentVerifier) {
    struct Case {
        const char* name;
        std::string identity;
        std::string password;
        Bytes salt;
    };
    // The password with a zero byte is built with an explicit length of 5. Without it the string
    // would end at "pw" and the case would test nothing special.
    const Case cases[] = {
        {"setup code", "Pair-Setup", "123-45-678", Bytes(16, 0xA7)},
        {"empty identity: d1 = H(\":\" | P)", "", "123-45-678", {1, 2, 3}},
        {"empty password: d1 = H(I | \":\")", "Pair-Setup", "", Bytes(16, 0)},
        {"password with a zero byte", "alice", std::string("pw\0pw", 5), Bytes(32, 0x5C)},
        {"empty salt", "bob", "hunter2", {}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Server server;
        const Bytes identity = oracle::bytes_of(tc.identity);
        server.set_up(identity, tc.salt);
        const Bytes password = oracle::bytes_of(tc.password);
        ASSERT_EQ(
            srp_set_password(server.c, password.data(), static_cast<int32_t>(password.size())), 0);
        EXPECT_EQ(number_bytes(&server.c->password_key),
                  oracle::password_key(tc.salt, identity, password).bytes());
        EXPECT_EQ(number_bytes(&server.c->verifier),
                  oracle::verifier(tc.salt, identity, password).bytes());
    }
}

TEST(Srp6aServerOracleTest, DigestWithLeadingZeroGivesSmallerKey) {
    // Search (deterministically) for a salt whose x digest starts with a zero
    // byte: x is then below 2^504 and used as it is, neither padded nor refused.
    const Bytes identity = oracle::bytes_of("Pair-Setup");
    const Bytes password = oracle::bytes_of("000-00-000");
    Bytes salt(16, 0);
    // About one digest in 256 starts with a zero byte, so the loop has no upper bound but ends
    // after a few hundred tries on average.
    for (uint32_t i = 0;; ++i) {
        // The counter overwrites the first four salt bytes and the other twelve stay zero, so each
        // try hashes a different salt.
        std::memcpy(salt.data(), &i, sizeof i);
        static constexpr uint8_t colon[] = {':'};
        if (oracle::sha512({salt, oracle::sha512({identity, colon, password})})[0] == 0) break;
    }
    Server server;
    server.set_up(identity, salt);
    ASSERT_EQ(srp_set_password(server.c, password.data(), 10), 0);
    // A SHA-512 digest has 64 bytes. With the first one zero, the number needs at most 63.
    EXPECT_LT(bignum_byte_size(&server.c->password_key), 64);
    EXPECT_EQ(number_bytes(&server.c->password_key),
              oracle::password_key(salt, identity, password).bytes());
    EXPECT_EQ(number_bytes(&server.c->verifier),
              oracle::verifier(salt, identity, password).bytes());
}

// Calls accept_verifier through the method table on contexts that have no identity or group, since
// storing a verifier needs neither.
TEST(Srp6aServerOracleTest, VerifierWithLeadingZerosIsTheSameNumber) {
    const Bytes v = oracle::verifier(Bytes(16, 3), oracle::bytes_of("Pair-Setup"),
                                     oracle::bytes_of("111-22-333"))
                        .bytes();
    const Bytes padded = oracle::concat({Bytes(3, 0), v});
    Server plain, zeros;
    ASSERT_EQ(plain.c->method->accept_verifier(plain.c, v.data(), static_cast<int32_t>(v.size())),
              0);
    ASSERT_EQ(zeros.c->method->accept_verifier(zeros.c, padded.data(),
                                               static_cast<int32_t>(padded.size())),
              0);
    EXPECT_EQ(bignum_cmp(&plain.c->verifier, &zeros.c->verifier), 0);
    // The three added zeros are gone when the number is written back, so the stored form does not
    // depend on the input's length.
    EXPECT_EQ(number_bytes(&zeros.c->verifier), v);
    // A null pointer with a non-zero length and a negative length are both refused with -1.
    EXPECT_EQ(zeros.c->method->accept_verifier(zeros.c, nullptr, 4), -1);
    EXPECT_EQ(zeros.c->method->accept_verifier(zeros.c, v.data(), -1), -1);
}

TEST(Srp6aServerOracleTest, WholeLifecycleWipesEveryReleasedBlock) {
    ScopedTestHeap heap;
    {
        // The inner block ends the server's life before the counts are read. Checked inside it,
        // live_blocks would still include the context.
        Server server;
        server.set_up(oracle::bytes_of("Pair-Setup"), Bytes(16, 0x42));
        const Bytes password = oracle::bytes_of("999-99-999");
        ASSERT_EQ(srp_set_password(server.c, password.data(), 10), 0);
        // Fills proof_extra so that its buffer is also among the released blocks.
        // bytestring_assign reports success with 1, not 0.
        ASSERT_EQ(bytestring_assign(server.c->proof_extra, "extra", 5), 1);
    }
    // Guards the two checks below: with few or no releases counted they would pass without proving
    // anything.
    EXPECT_GT(heap.releases(), 8);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0) << "sizes of the first: " << [&] {
        std::string out;
        for (size_t size : heap.unwiped_sizes()) out += std::to_string(size) + " ";
        return out;
    }();
}

TEST(Srp6aServerOracleTest, PasswordFailuresReturnMinusOneWithoutLeaks) {
    ScopedTestHeap heap;
    const Bytes identity = oracle::bytes_of("Pair-Setup");
    const Bytes salt(16, 0x42);
    const Bytes password = oracle::bytes_of("999-99-999");
    const Bytes expected = oracle::verifier(salt, identity, password).bytes();
    // Fails allocation k of the call, for k = 1, 2, 3 and so on, until a run ends with no failure.
    // By then k is larger than the number of allocations the call makes.
    for (long k = 1;; ++k) {
        Server server;
        server.set_up(identity, salt);
        // Resetting after set_up makes k count from the first allocation inside srp_set_password.
        heap.reset_counts();
        heap.fail_at(k);
        const int32_t rc = srp_set_password(server.c, password.data(), 10);
        if (heap.failed_allocations() == 0) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(number_bytes(&server.c->verifier), expected);
            // Shows that at least allocations 1 and 2 were made to fail before this successful
            // run.
            EXPECT_GT(k, 2);
            break;
        }
        EXPECT_EQ(rc, -1) << "allocation " << k;
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

}  // namespace
