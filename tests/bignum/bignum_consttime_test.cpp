// SPDX-License-Identifier: MIT
// Constant time in the exponent, checked by valgrind's memcheck: the secret
// (an exponent's limbs, or the password a verifier is made from) is marked
// undefined before the computation, so that every conditional branch and
// every address that depends on it is a memcheck error ("conditional jump
// or move depends on uninitialised value", "use of uninitialised value" in
// an address), which fails scripts/test-valgrind.sh and the CTest
// bignum_consttime_memcheck. The result is marked defined again and
// compared with the same computation on the unmarked secret. Outside
// valgrind the marks do nothing and only the results are checked.
//
// Valgrind runs neither AVX-512 nor Windows programs: the IFMA kernels and
// the x86 DLL are covered by the record of table reads instead
// (bignum_ct_record_test.cpp).
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <valgrind/memcheck.h>

#include "bignum/bignum.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_test_support.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"

namespace {

// The secret's bytes as memcheck's undefined, and back.
void mark_secret(const void* p, size_t bytes) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, bytes); }
void mark_public(const void* p, size_t bytes) { (void)VALGRIND_MAKE_MEM_DEFINED(p, bytes); }
void mark_secret(const BigNum& x) { mark_secret(x.limbs, x.limb_count * sizeof(uint32_t)); }
void mark_public(const BigNum& x) { mark_public(x.limbs, x.limb_count * sizeof(uint32_t)); }

std::vector<uint32_t> pseudo_random_limbs(size_t count, uint32_t seed) {
    std::vector<uint32_t> limbs(count);
    for (auto& l : limbs) l = seed = seed * 1664525u + 1013904223u;
    return limbs;
}

class ConstantTime : public ::testing::TestWithParam<ExpModPath> {
   protected:
    void SetUp() override {
        set_hex(&n_.n, kGroup3072Hex);
        set_limbs(&g_.n, {GROUP_3072_COMB.base});
        // A base of full size below N, as the key exchange's A * v^u.
        std::vector<uint32_t> a = pseudo_random_limbs(96, 17);
        a.back() >>= 1;
        set_limbs(&a_.n, a);
    }

    // x = base^e with e marked secret, against the same call on the public
    // e: the exponents the library makes secret (b of 12 limbs, x of 16)
    // and the edges 0, 1, all ones and the top bit alone.
    void check(const BigNum& base, bool comb) {
        const ExpModPath& path = GetParam();
        for (size_t limbs : {12u, 16u}) {
            std::vector<std::vector<uint32_t>> exponents = {
                pseudo_random_limbs(limbs, static_cast<uint32_t>(limbs)),
                std::vector<uint32_t>(limbs, 0), std::vector<uint32_t>(limbs, 0xFFFFFFFFu)};
            exponents.push_back(std::vector<uint32_t>(limbs, 0));
            exponents.back()[0] = 1;
            exponents.push_back(std::vector<uint32_t>(limbs, 0));
            exponents.back().back() = 0x80000000u;
            for (const auto& limbs_of_e : exponents) {
                ScopedBigNum e, want, got;
                set_limbs(&e.n, limbs_of_e);
                auto run = [&](BigNum* x) {
                    return comb ? path.exp_mod_comb(x, &base, &e.n, &n_.n, &GROUP_3072_COMB)
                                : path.exp_mod(x, &base, &e.n, &n_.n, nullptr);
                };
                ASSERT_EQ(run(&want.n), BIGNUM_OK);
                mark_secret(e.n);
                const int32_t rc = run(&got.n);
                mark_public(got.n);
                mark_public(e.n);
                ASSERT_EQ(rc, BIGNUM_OK);
                EXPECT_EQ(limbs_of(got.n), limbs_of(want.n)) << limbs << " limbs";
            }
        }
    }

    ScopedBigNum n_, g_, a_;
};

TEST_P(ConstantTime, GeneralExponentiationOfAFullBase) { check(a_.n, false); }

TEST_P(ConstantTime, CombOfTheGenerator) { check(g_.n, true); }

INSTANTIATE_TEST_SUITE_P(Paths, ConstantTime, ::testing::ValuesIn(exp_mod_paths()),
                         ExpModPathName());

// The verifier from the setup code as the library makes it: the password's
// bytes secret through the two hashes, x's conversion and g^x.
TEST(ConstantTimeVerifier, PasswordToVerifier) {
    static const uint8_t identity[] = "Pair-Setup";
    static const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto verifier = [&](const uint8_t* password, bool secret) {
        SrpContext* c = srp_context_new(&srp6a_server_method);
        EXPECT_NE(c, nullptr);
        std::vector<uint32_t> v;
        if (c == nullptr) return v;
        EXPECT_EQ(srp_set_identity(c, identity, 10), 0);
        EXPECT_EQ(srp_set_group(c, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1, salt, 16), 0);
        if (secret) mark_secret(password, 8);
        EXPECT_EQ(srp_set_password(c, password, 8), 0);
        mark_public(password, 8);
        mark_public(c->verifier);
        v = limbs_of(c->verifier);
        (void)srp_context_free(c);
        return v;
    };
    uint8_t password[8];
    std::memcpy(password, "31415926", 8);
    const std::vector<uint32_t> want = verifier(password, false);
    EXPECT_EQ(verifier(password, true), want);
    EXPECT_FALSE(want.empty());
}

}  // namespace
