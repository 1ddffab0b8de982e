// SPDX-License-Identifier: MIT
// bignum_exp_mod against GMP's mpz_powm: odd moduli of 1 to 100 limbs (some
// with a zero top limb), exponents on both sides of every window-size change,
// bases below, equal to and above N, X = A, and a filled cache.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_oracle_support.h"
#include "bignum_test_support.h"

namespace {

using namespace bignum_oracle;

// Exponents whose bit lengths sit on both sides of every window-size change.
class BigNumOracleExpMod : public BigNumOracle, public ::testing::WithParamInterface<ExpModPath> {};

// Bit length 0 builds an exponent with no limbs. 31 and 32, like 511 and 512, differ in whether
// the top limb is full.
constexpr int32_t kExponentBits[] = {0,  1,   2,   23,  24,  31,  32,  79,
                                     80, 239, 240, 511, 512, 671, 672, 700};

// Checks one random case against mpz_powm. The expected value is taken before either call, because
// the second call writes its result over A. A failed ASSERT leaves only this helper, so the
// calling loops go on to their next case.
void exp_mod_case(const ExpModPath& path, Random& rnd, int32_t modulus_limbs, int32_t exponent_bits,
                  int which_base) {
    ScopedBigNum n, e, a, x;
    std::vector<uint32_t> limbs(static_cast<size_t>(modulus_limbs));
    for (auto& l : limbs) l = rnd.limb();
    limbs[0] |= 1;
    // Keeps the value at its full limb count, so that only the next line can add a zero top limb.
    if (limbs.back() == 0) limbs.back() = 1;
    if (rnd.below(4) == 0) limbs.push_back(0);  // a zero top limb counts in n
    set_limbs(&n.n, limbs);

    // Rounds up to whole limbs. Zero bits give an empty vector, which is why back() is used only
    // under the test below.
    std::vector<uint32_t> el(static_cast<size_t>((exponent_bits + 31) / 32));
    for (auto& l : el) l = static_cast<uint32_t>(rnd.engine()());
    if (exponent_bits > 0) {
        // Gives the exponent its exact bit length: for 23 bits, top is 22, the mask is 0x7FFFFF
        // and bit 22 is then set. For 32 bits, top is 31 and the whole limb is kept.
        const int top = (exponent_bits - 1) % 32;
        el.back() &= top == 31 ? 0xFFFFFFFFu : (2u << top) - 1;
        el.back() |= 1u << top;
    }
    // A zero top limb leaves the value as it is. With zero bits it makes the exponent one zero
    // limb instead of none.
    if (rnd.below(3) == 0) el.push_back(0);
    set_limbs(&e.n, el);

    Mpz zn, ze, za, want;
    to_mpz(zn.z, n.n);
    to_mpz(ze.z, e.n);
    switch (which_base) {
        case 0:
            rnd.number(&a.n, modulus_limbs, false);
            break;  // usually below N
        case 1:
            ASSERT_EQ(bignum_copy(&a.n, &n.n), BIGNUM_OK);
            break;
        case 2:
            // Adding N afterwards keeps A from falling below N even when the random number is
            // small.
            rnd.number(&a.n, 2 * modulus_limbs + 1, false);
            ASSERT_EQ(bignum_add(&a.n, &a.n, &n.n), BIGNUM_OK);
            break;  // above N
    }
    to_mpz(za.z, a.n);
    mpz_powm(want.z, za.z, ze.z, zn.z);
    SCOPED_TRACE(::testing::Message()
                 << "n limbs " << n.n.limb_count << " e bits " << exponent_bits << " base "
                 << which_base << " n=" << hex(zn.z) << " e=" << hex(ze.z) << " a=" << hex(za.z));
    ASSERT_EQ(path.exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_TRUE(equals(x.n, want.z));
    EXPECT_EQ(x.n.sign, 1);
    // The count follows N's limb_count, so a zero top limb in N also widens the result.
    EXPECT_GE(x.n.limb_count, n.n.limb_count + 1);

    // X = A, with a cache filled by this call.
    ScopedBigNum cache;
    ASSERT_EQ(path.exp_mod(&a.n, &a.n, &e.n, &n.n, &cache.n), BIGNUM_OK);
    EXPECT_TRUE(equals(a.n, want.z));
}

TEST_P(BigNumOracleExpMod, AcrossModulusSizes) {
    for (int32_t limbs = 1; limbs <= 100; ++limbs) {
        exp_mod_case(GetParam(), rnd_, limbs, rnd_.below(limbs < 20 ? 200 : 40), limbs % 3);
    }
}

TEST_P(BigNumOracleExpMod, AcrossWindowBoundaries) {
    for (int32_t limbs : {1, 2, 5, 33}) {
        for (int32_t bits : kExponentBits) {
            for (int base = 0; base < 3; ++base) exp_mod_case(GetParam(), rnd_, limbs, bits, base);
        }
    }
    // The remainder picks the base: 24, 240 and 672 give kind 0, 512 gives kind 2 and 700 gives
    // kind 1.
    for (int32_t bits : {24, 240, 512, 672, 700})
        exp_mod_case(GetParam(), rnd_, 100, bits, bits % 3);
}

TEST_P(BigNumOracleExpMod, NegativeBaseUsesItsResidue) {
    for (int round = 0; round < 20; ++round) {
        ScopedBigNum n, e, a, x;
        rnd_.number(&n.n, 8, false);
        if (n.n.limb_count == 0) {
            ASSERT_EQ(bignum_set_int(&n.n, 3), BIGNUM_OK);
        }
        n.n.limbs[0] |= 1;
        rnd_.number(&e.n, 3);
        rnd_.number(&a.n, 12, false);
        a.n.sign = -1;
        Mpz zn, ze, za, want;
        to_mpz(zn.z, n.n);
        to_mpz(ze.z, e.n);
        mpz_abs(ze.z, ze.z);  // the exponent's sign is ignored
        to_mpz(za.z, a.n);
        mpz_powm(want.z, za.z, ze.z, zn.z);
        ASSERT_EQ(GetParam().exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
        EXPECT_TRUE(equals(x.n, want.z)) << "round " << round;
    }
}

#if STATICHEX_BIGNUM_WIDE
// The 64-bit Montgomery product and square against GMP at every digit count
// up to 50, separate and in place: r * R == a * b (mod n), r < n, for random
// operands and for n - 1, on a random modulus and on one whose low digit is
// 2^64 - 1 as the group's is (at 48 digits the unrolled kernels); with the
// mulx/adcx/adox kernel off and, where the processor has it, on.
TEST_F(BigNumOracle, WideMontgomeryKernels) {
    using bignum_wide::Digit;
#if STATICHEX_BIGNUM_ADX
    const std::vector<bool> adx_settings = {false, true};
#else
    const std::vector<bool> adx_settings = {false};
#endif
    for (const bool adx : adx_settings) {
#if STATICHEX_BIGNUM_ADX
        bignum_wide::set_adx_enabled(adx);
#endif
        for (int32_t k = 1; k <= 50; ++k) {
            std::vector<Digit> n(static_cast<size_t>(k)), a(n.size()), b(n.size()), r(n.size()),
                scratch(2 * n.size());
            for (int round = 0; round < 6; ++round) {
                for (auto& d : n) d = rnd_.engine()();
                n[0] |= 1;
                if (round == 1) n.back() = 0;  // zero top digit
                if (round == 1 && k == 1) n[0] = 1;
                if (round >= 4) n[0] = ~Digit{0};
                const bool n_minus_one = round == 2 || round == 5;
                for (size_t j = 0; j < n.size(); ++j) {
                    a[j] = n_minus_one ? n[j] : rnd_.engine()();
                    b[j] = n_minus_one ? n[j] : rnd_.engine()();
                }
                if (n_minus_one) {
                    a[0] -= 1;
                    b[0] -= 1;
                }
                Mpz zn, za, zb, want, got;
                mpz_import(zn.z, n.size(), -1, sizeof(Digit), 0, 0, n.data());
                mpz_import(za.z, a.size(), -1, sizeof(Digit), 0, 0, a.data());
                mpz_import(zb.z, b.size(), -1, sizeof(Digit), 0, 0, b.data());
                mpz_mod(za.z, za.z, zn.z);
                mpz_mod(zb.z, zb.z, zn.z);
                std::fill(a.begin(), a.end(), 0);
                std::fill(b.begin(), b.end(), 0);
                mpz_export(a.data(), nullptr, -1, sizeof(Digit), 0, 0, za.z);
                mpz_export(b.data(), nullptr, -1, sizeof(Digit), 0, 0, zb.z);
                const Digit mm = bignum_wide::mont_setup(n[0]);
                for (int op = 0; op < 4; ++op) {
                    const bool square = op >= 2;
                    const bool in_place = (op & 1) != 0;
                    std::vector<Digit> x = a;
                    Digit* out = in_place ? x.data() : r.data();
                    if (square) {
                        bignum_wide::mont_sqr(out, x.data(), n.data(), mm, k, scratch.data());
                        mpz_mul(want.z, za.z, za.z);
                    } else {
                        bignum_wide::mont_mul(out, x.data(), b.data(), n.data(), mm, k,
                                              scratch.data());
                        mpz_mul(want.z, za.z, zb.z);
                    }
                    mpz_mod(want.z, want.z, zn.z);
                    mpz_import(got.z, n.size(), -1, sizeof(Digit), 0, 0, out);
                    EXPECT_LT(mpz_cmp(got.z, zn.z), 0) << "k " << k << " op " << op;
                    mpz_mul_2exp(got.z, got.z, 64 * static_cast<mp_bitcnt_t>(k));
                    mpz_mod(got.z, got.z, zn.z);
                    EXPECT_EQ(mpz_cmp(got.z, want.z), 0)
                        << "k " << k << " op " << op << " round " << round << " adx " << adx;
                }
            }
        }
    }
#if STATICHEX_BIGNUM_ADX
    bignum_wide::set_adx_enabled(true);
#endif
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, BigNumOracleExpMod, ::testing::ValuesIn(exp_mod_paths()),
                         ExpModPathName());

}  // namespace
