// SPDX-License-Identifier: MIT
// Results that land exactly on a boundary where a comparison decides one
// more subtraction or reduction step: Montgomery products and powers whose
// value is 0 mod N (for a composite N the sum before the final subtraction
// is then exactly N), powers equal to N - 1, bases equal to N or to a
// multiple of it, and remainders of exactly 0 or |B| - 1 after exact
// quotient digits. Every expected value comes from GMP.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_oracle_support.h"
#include "bignum_test_support.h"

namespace {

using namespace bignum_oracle;

void from_mpz(BigNum* x, const mpz_t z, int32_t min_limbs = 0) {
    size_t count = 0;
    std::vector<uint32_t> limbs((mpz_sizeinbase(z, 2) + 31) / 32 + 1, 0);
    mpz_export(limbs.data(), &count, -1, sizeof(uint32_t), 0, 0, z);
    limbs.resize(std::max<size_t>(count == 0 ? 1 : count, static_cast<size_t>(min_limbs)), 0);
    set_limbs(x, limbs, mpz_sgn(z) < 0 ? -1 : 1);
}

// An odd random number of exactly `limbs` limbs (top limb non-zero).
void random_odd(Random& rnd, mpz_t z, int32_t limbs) {
    std::vector<uint32_t> l(static_cast<size_t>(limbs));
    for (auto& v : l) v = static_cast<uint32_t>(rnd.engine()());
    l[0] |= 1;
    l.back() |= 1;
    mpz_import(z, l.size(), -1, sizeof(uint32_t), 0, 0, l.data());
}

// Limb counts of the moduli: one limb, odd and even counts around the
// sizes a 64-bit path splits differently, and the group's 96.
constexpr int32_t kModulusLimbs[] = {1, 2, 3, 4, 5, 17, 47, 48, 96, 97};

TEST_F(BigNumOracle, MontgomeryProductOfZeroDivisorsIsZeroNotN) {
    // N = p * q with A = p * s and B = q * t (in Montgomery form, below N):
    // A * B * R^-1 = 0 mod N, and the loop ends with W = N exactly.
    for (int32_t limbs : kModulusLimbs) {
        for (bool zero_top_limb : {false, true}) {
            Mpz p, q, n, a, b, s, want, r, rinv;
            random_odd(rnd_, p.z, (limbs + 1) / 2);
            if (limbs == 1) {
                mpz_set_ui(p.z, 3);
                mpz_set_ui(q.z, 0x2AAAAAABu);  // N = 0x80000001
            } else {
                random_odd(rnd_, q.z, limbs / 2);
            }
            mpz_mul(n.z, p.z, q.z);
            const int32_t n_limbs =
                static_cast<int32_t>((mpz_sizeinbase(n.z, 2) + 31) / 32) + (zero_top_limb ? 1 : 0);
            mpz_set_ui(s.z, 0x9E3779B9u);
            mpz_mul(a.z, p.z, s.z);
            mpz_mod(a.z, a.z, n.z);
            mpz_mul(b.z, q.z, s.z);
            mpz_add(b.z, b.z, q.z);
            mpz_mod(b.z, b.z, n.z);
            // want = A * B * R^-1 mod N with R = 2^(32 n_limbs): zero here,
            // computed all the same so that a wrong case shows.
            mpz_setbit(r.z, static_cast<mp_bitcnt_t>(32 * n_limbs));
            ASSERT_NE(mpz_invert(rinv.z, r.z, n.z), 0);
            mpz_mul(want.z, a.z, b.z);
            mpz_mul(want.z, want.z, rinv.z);
            mpz_mod(want.z, want.z, n.z);
            ASSERT_EQ(mpz_sgn(want.z), 0);
            if (mpz_sgn(a.z) == 0 || mpz_sgn(b.z) == 0) continue;

            ScopedBigNum bn, ba, bb, t;
            from_mpz(&bn.n, n.z, n_limbs);
            from_mpz(&ba.n, a.z, n_limbs + 1);
            from_mpz(&bb.n, b.z);
            ASSERT_EQ(bignum_grow(&t.n, 2 * n_limbs + 2), BIGNUM_OK);
            const uint32_t mm = bignum_mont_setup(&bn.n);
            SCOPED_TRACE(::testing::Message() << "limbs " << n_limbs << " n=" << hex(n.z));
            bignum_mont_mul(&ba.n, &bb.n, &bn.n, mm, &t.n);
            EXPECT_TRUE(equals(ba.n, want.z));
            // The product with itself in place, and then reduced.
            ScopedBigNum sq;
            from_mpz(&sq.n, a.z, n_limbs + 1);
            from_mpz(&bb.n, p.z);
            bignum_mont_mul(&sq.n, &bb.n, &bn.n, mm, &t.n);  // p*s * p: not 0 unless q | s*p
            ScopedBigNum zero_by_q;
            from_mpz(&zero_by_q.n, q.z);
            bignum_mont_mul(&sq.n, &zero_by_q.n, &bn.n, mm, &t.n);
            EXPECT_TRUE(equals(sq.n, want.z)) << "a sequence ending on N";
            bignum_mont_reduce(&sq.n, &bn.n, mm, &t.n);
            EXPECT_TRUE(equals(sq.n, want.z));
        }
    }
}

// One exponentiation case: base and exponent given, N from the case's limb
// count.
struct PowerCase {
    const char* name;
    // Sets N (odd), A and E from a random odd factor f of N's size class.
    void (*make)(Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e);
};

void odd_modulus(Random& rnd, int32_t limbs, mpz_t n) { random_odd(rnd, n, limbs); }

// N = f^2 * g with A a multiple of f: A^E = 0 mod N for E >= 2.
void square_factor(Random& rnd, int32_t limbs, mpz_t n, mpz_t f) {
    if (limbs == 1) {
        mpz_set_ui(f, 3);
        mpz_set_ui(n, 9);
        return;
    }
    random_odd(rnd, f, std::max(1, limbs / 3));
    Mpz g;
    random_odd(rnd, g.z, std::max(1, limbs - 2 * std::max(1, limbs / 3)));
    mpz_mul(n, f, f);
    mpz_mul(n, n, g.z);
}

const PowerCase kPowerCases[] = {
    {"(-3)^2 mod 9 and its large forms: (-f)^2 mod f^2 g",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         square_factor(rnd, limbs, n, a);
         mpz_neg(a, a);
         mpz_set_ui(e, 2);
     }},
    {"(k f)^E mod f^2 g, E with every window size",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         square_factor(rnd, limbs, n, a);
         mpz_mul_ui(a, a, 0x12345u);
         mpz_set_ui(e, 1);
         mpz_mul_2exp(e, e, static_cast<mp_bitcnt_t>(rnd.below(700) + 1));
         mpz_add_ui(e, e, 3);
     }},
    {"(N - 1)^odd = N - 1",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_sub_ui(a, n, 1);
         mpz_set_ui(e, 0x10001u);
     }},
    {"(N - 1)^even = 1",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_sub_ui(a, n, 1);
         mpz_set_ui(e, 0x10000u);
     }},
    {"(-1)^odd = N - 1",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_set_si(a, -1);
         mpz_set_ui(e, 12345u);
     }},
    {"base N",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_set(a, n);
         mpz_set_ui(e, 77u);
     }},
    {"base 5 N",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_mul_ui(a, n, 5);
         mpz_set_ui(e, 3u);
     }},
    {"base 3 N + 1",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_mul_ui(a, n, 3);
         mpz_add_ui(a, a, 1);
         mpz_set_ui(e, 1000003u);
     }},
    {"base 2 N - 1",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_mul_ui(a, n, 2);
         mpz_sub_ui(a, a, 1);
         mpz_set_ui(e, 3u);
     }},
    {"base -N",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_neg(a, n);
         mpz_set_ui(e, 5u);
     }},
    {"base -(N - 2)^3 = 8",
     [](Random& rnd, int32_t limbs, mpz_t n, mpz_t a, mpz_t e) {
         odd_modulus(rnd, limbs, n);
         mpz_sub_ui(a, n, 2);
         mpz_neg(a, a);
         mpz_set_ui(e, 3u);
     }},
};

TEST_F(BigNumOracle, PowersOnTheModulusBoundary) {
    for (const PowerCase& pc : kPowerCases) {
        for (int32_t limbs : kModulusLimbs) {
            Mpz n, a, e, want;
            pc.make(rnd_, limbs, n.z, a.z, e.z);
            mpz_powm(want.z, a.z, e.z, n.z);
            ScopedBigNum bn, ba, be, x;
            from_mpz(&bn.n, n.z);
            from_mpz(&ba.n, a.z);
            from_mpz(&be.n, e.z);
            SCOPED_TRACE(::testing::Message()
                         << pc.name << ", " << limbs << " limbs, n=" << hex(n.z)
                         << " a=" << hex(a.z) << " e=" << hex(e.z));
            ASSERT_EQ(bignum_exp_mod(&x.n, &ba.n, &be.n, &bn.n, nullptr), BIGNUM_OK);
            EXPECT_TRUE(equals(x.n, want.z));
            EXPECT_EQ(x.n.sign, 1);
        }
    }
    // The case as the small numbers show it.
    ScopedBigNum n, a, e, x;
    ASSERT_EQ(bignum_set_int(&n.n, 9), BIGNUM_OK);
    ASSERT_EQ(bignum_set_int(&a.n, -3), BIGNUM_OK);
    ASSERT_EQ(bignum_set_int(&e.n, 2), BIGNUM_OK);
    ASSERT_EQ(bignum_exp_mod(&x.n, &a.n, &e.n, &n.n, nullptr), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);
}

// Divisors of every normalisation class: top limb with bit 31 set (shifted
// by 31), exactly 2^30 (not shifted), small; one to many limbs.
std::vector<std::vector<uint32_t>> divisor_limbs() {
    return {{7},
            {0xFFFFFFFFu},
            {0x00000001u, 0x40000000u},
            {0x89ABCDEFu, 0xFFFFFFFFu},
            {0x12345679u, 0x00000003u},
            {0xFFFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu},
            {0x9E3779B9u, 0x7F4A7C15u, 0xF39CC060u, 0x5CEDC834u, 0x80000000u}};
}

TEST_F(BigNumOracle, RemaindersOfExactlyZeroAndOneBelowTheDivisor) {
    // Quotient digits that make the trial product equal the dividend's top
    // limbs, quotients with every digit 0xFFFFFFFF, and quotients that are
    // powers of the limb base.
    std::vector<std::vector<uint32_t>> quotients = {{1},       {2},
                                                    {3},       {0xFFFFFFFFu},
                                                    {0, 1},    {0xFFFFFFFFu, 0xFFFFFFFFu},
                                                    {0, 0, 1}, {5, 0, 0x80000000u}};
    std::vector<uint32_t> big(40);
    for (auto& l : big) l = static_cast<uint32_t>(rnd_.engine()());
    quotients.push_back(big);
    std::vector<std::vector<uint32_t>> divisors = divisor_limbs();
    std::vector<uint32_t> group(96);
    for (auto& l : group) l = static_cast<uint32_t>(rnd_.engine()()) | 1u;
    group.back() |= 0x80000000u;
    divisors.push_back(group);

    for (const auto& dl : divisors) {
        for (const auto& ql : quotients) {
            for (int32_t offset : {0, -1, 1}) {  // A = q*B, q*B - 1, q*B + (B - 1)
                for (int sign : {1, -1}) {
                    ScopedBigNum b, q, a;
                    set_limbs(&b.n, dl);
                    set_limbs(&q.n, ql);
                    ASSERT_EQ(bignum_mul(&a.n, &q.n, &b.n), BIGNUM_OK);
                    if (offset < 0) {
                        ASSERT_EQ(bignum_add_int(&a.n, &a.n, -1), BIGNUM_OK);
                    }
                    if (offset > 0) {
                        ASSERT_EQ(bignum_add(&a.n, &a.n, &b.n), BIGNUM_OK);
                        ASSERT_EQ(bignum_add_int(&a.n, &a.n, -1), BIGNUM_OK);
                    }
                    a.n.sign = sign;
                    Mpz za, zb, want;
                    to_mpz(za.z, a.n);
                    to_mpz(zb.z, b.n);
                    SCOPED_TRACE(::testing::Message() << "a=" << hex(za.z) << " b=" << hex(zb.z));
                    ScopedBigNum r;
                    mpz_tdiv_r(want.z, za.z, zb.z);
                    ASSERT_EQ(bignum_div(&r.n, &a.n, &b.n), BIGNUM_OK);
                    EXPECT_TRUE(equals(r.n, want.z)) << "div";
                    if (mpz_sgn(want.z) == 0) {
                        EXPECT_EQ(r.n.sign, 1);
                    }
                    mpz_mod(want.z, za.z, zb.z);
                    ASSERT_EQ(bignum_mod(&r.n, &a.n, &b.n), BIGNUM_OK);
                    EXPECT_TRUE(equals(r.n, want.z)) << "mod";
                    ASSERT_EQ(bignum_mod(&a.n, &a.n, &b.n), BIGNUM_OK);
                    EXPECT_TRUE(equals(a.n, want.z)) << "mod in place";
                }
            }
        }
    }
}

TEST_F(BigNumOracle, DividendEqualToTheDivisor) {
    // |A| = |B|: the remainder is 0, not a copy of A.
    for (const auto& dl : divisor_limbs()) {
        for (int sign : {1, -1}) {
            ScopedBigNum a, b, r;
            set_limbs(&b.n, dl);
            set_limbs(&a.n, dl, sign);
            ASSERT_EQ(bignum_div(&r.n, &a.n, &b.n), BIGNUM_OK);
            EXPECT_EQ(bignum_cmp_int(&r.n, 0), 0);
            EXPECT_EQ(r.n.sign, 1);
            ASSERT_EQ(bignum_mod(&r.n, &a.n, &b.n), BIGNUM_OK);
            EXPECT_EQ(bignum_cmp_int(&r.n, 0), 0);
        }
    }
}

}  // namespace
