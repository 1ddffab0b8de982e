// SPDX-License-Identifier: MIT
// Differential tests against GMP: random operands of 0 to 100 limbs, with
// zero top limbs, both signs and every permitted aliasing. The seed is fixed
// and printed, so a failure reproduces.
#include <algorithm>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_oracle_support.h"
#include "bignum_test_support.h"

namespace {

using namespace bignum_oracle;

// Says which operand the destination shares storage with. run_aliased turns each value into a call
// shape, and the tests loop over them so that one pair of operands exercises each permitted
// overlap.
enum Alias { FRESH, X_IS_A, X_IS_B, X_IS_A_AND_B };
constexpr Alias kAliases[] = {FRESH, X_IS_A, X_IS_B, X_IS_A_AND_B};

using BinaryOp = int32_t (*)(BigNum*, const BigNum*, const BigNum*);

// Runs op on copies of a and b with the given aliasing; the result lands in out.
int32_t run_aliased(BinaryOp op, Alias alias, BigNum* out, const BigNum& a, const BigNum& b) {
    // Working on copies keeps a and b intact, so the same operands can serve the next alias and
    // the next operation.
    ScopedBigNum ca, cb;
    EXPECT_EQ(bignum_copy(&ca.n, &a), BIGNUM_OK);
    EXPECT_EQ(bignum_copy(&cb.n, &b), BIGNUM_OK);
    int32_t rc = 0;
    switch (alias) {
        case FRESH:
            rc = op(out, &ca.n, &cb.n);
            return rc;
        case X_IS_A:
            rc = op(&ca.n, &ca.n, &cb.n);
            // The copy is made whatever rc says, so after a refused operation out holds what the
            // call left in its destination.
            EXPECT_EQ(bignum_copy(out, &ca.n), BIGNUM_OK);
            return rc;
        case X_IS_B:
            rc = op(&cb.n, &ca.n, &cb.n);
            EXPECT_EQ(bignum_copy(out, &cb.n), BIGNUM_OK);
            return rc;
        case X_IS_A_AND_B:
            // Only a's copy takes part and b is ignored, so a caller must compute its expected
            // value from a twice.
            rc = op(&ca.n, &ca.n, &ca.n);
            EXPECT_EQ(bignum_copy(out, &ca.n), BIGNUM_OK);
            return rc;
    }
    return rc;
}

TEST_F(BigNumOracle, AddSubAndMagnitudeForms) {
    for (int round = 0; round < 400; ++round) {
        ScopedBigNum a, b;
        rnd_.number(&a.n, 100);
        // Every fourth round limits b to 3 limbs, which makes carries and borrows run on through
        // the limbs that only the longer operand has.
        rnd_.number(&b.n, round % 4 == 0 ? 3 : 100);
        if (round % 2) std::swap(a.n, b.n);
        Mpz za, zb, want, abs_a, abs_b;
        to_mpz(za.z, a.n);
        to_mpz(zb.z, b.n);
        mpz_abs(abs_a.z, za.z);
        mpz_abs(abs_b.z, zb.z);
        for (Alias alias : kAliases) {
            // The shared case computes a op a, so the expected value has to use a on both sides as
            // well.
            const BigNum& b_in = alias == X_IS_A_AND_B ? a.n : b.n;
            const mpz_t& zb_in = alias == X_IS_A_AND_B ? za.z : zb.z;
            const mpz_t& abs_b_in = alias == X_IS_A_AND_B ? abs_a.z : abs_b.z;
            SCOPED_TRACE(::testing::Message() << "round " << round << " alias " << alias
                                              << " a=" << hex(a.n) << " b=" << hex(b_in));
            ScopedBigNum x;
            ASSERT_EQ(run_aliased(bignum_add, alias, &x.n, a.n, b_in), BIGNUM_OK);
            mpz_add(want.z, za.z, zb_in);
            EXPECT_TRUE(equals(x.n, want.z));

            ASSERT_EQ(run_aliased(bignum_sub, alias, &x.n, a.n, b_in), BIGNUM_OK);
            mpz_sub(want.z, za.z, zb_in);
            EXPECT_TRUE(equals(x.n, want.z));

            ScopedBigNum y;
            ASSERT_EQ(run_aliased(bignum_add_abs, alias, &y.n, a.n, b_in), BIGNUM_OK);
            mpz_add(want.z, abs_a.z, abs_b_in);
            // The result carries A's sign while the expected value is a plain magnitude. With a =
            // -5 and b = 3 the limbs hold 8 under sign -1, which would read as -8.
            y.n.sign = 1;
            EXPECT_TRUE(equals(y.n, want.z));

            ScopedBigNum s;
            const int32_t rc = run_aliased(bignum_sub_abs, alias, &s.n, a.n, b_in);
            // A magnitude cannot go below 0, so |a| = 3 and |b| = 5 must be refused. With a in
            // both places the difference is 0, so this branch is not taken.
            if (mpz_cmp(abs_a.z, abs_b_in) < 0) {
                EXPECT_EQ(rc, BIGNUM_NEGATIVE_RESULT);
            } else {
                ASSERT_EQ(rc, BIGNUM_OK);
                mpz_sub(want.z, abs_a.z, abs_b_in);
                s.n.sign = 1;
                EXPECT_TRUE(equals(s.n, want.z));
            }
        }
        // The magnitude forms keep the sign of A's copy.
        ScopedBigNum y;
        ASSERT_EQ(bignum_add_abs(&y.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(y.n.sign, a.n.sign);
        // add_int against a 32-bit value.
        const int32_t small = static_cast<int32_t>(rnd_.engine()());
        ASSERT_EQ(bignum_add_int(&y.n, &a.n, small), BIGNUM_OK);
        mpz_set_si(want.z, small);
        mpz_add(want.z, za.z, want.z);
        EXPECT_TRUE(equals(y.n, want.z));
    }
}

TEST_F(BigNumOracle, ShiftsAndCompares) {
    for (int round = 0; round < 300; ++round) {
        ScopedBigNum a, b;
        rnd_.number(&a.n, 100);
        rnd_.number(&b.n, round % 3 == 0 ? a.n.limb_count : 100);
        // Independent random numbers of this size hardly ever match, so every fifth round forces
        // equality to reach the 0 result.
        if (round % 5 == 0) {
            ASSERT_EQ(bignum_copy(&b.n, &a.n), BIGNUM_OK);
        }
        Mpz za, zb, want;
        to_mpz(za.z, a.n);
        to_mpz(zb.z, b.n);
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " a=" << hex(za.z) << " b=" << hex(zb.z));

        // GMP's comparisons promise only the sign of their result, while the bignum ones are held
        // to exactly -1, 0 or 1.
        auto sgn = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
        EXPECT_EQ(bignum_cmp(&a.n, &b.n), sgn(mpz_cmp(za.z, zb.z)));
        EXPECT_EQ(bignum_cmp_abs(&a.n, &b.n), sgn(mpz_cmpabs(za.z, zb.z)));
        // Even rounds use -1, 0 or 1, close to the sign boundary; odd rounds use the whole 32-bit
        // range.
        const int32_t small = round % 2 ? static_cast<int32_t>(rnd_.engine()()) : rnd_.below(3) - 1;
        EXPECT_EQ(bignum_cmp_int(&a.n, small), sgn(mpz_cmp_si(za.z, small)));

        const int32_t count = rnd_.below(200);
        ScopedBigNum x;
        ASSERT_EQ(bignum_copy(&x.n, &a.n), BIGNUM_OK);
        const int32_t bits = bignum_bit_length(&x.n);
        // mpz_sizeinbase returns 1 for zero, whereas the bit length of zero is 0.
        EXPECT_EQ(bits, static_cast<int32_t>(mpz_sgn(za.z) == 0 ? 0 : mpz_sizeinbase(za.z, 2)));
        ASSERT_EQ(bignum_shift_left(&x.n, count), BIGNUM_OK);
        mpz_mul_2exp(want.z, za.z, static_cast<mp_bitcnt_t>(count));
        EXPECT_TRUE(equals(x.n, want.z)) << "<< " << count;
        // Growth only when the shifted value does not fit, then exact.
        const int32_t copied = a.n.limb_count == 0 ? 0 : std::max((bits + 31) / 32, 1);
        // For 33 bits in 2 limbs, a shift by 31 needs 64 bits and fits, while a shift by 32 needs
        // 65 and grows to (65 + 31) / 32 = 3 limbs.
        const int32_t expected = copied * 32 < bits + count ? (bits + count + 31) / 32 : copied;
        EXPECT_EQ(x.n.limb_count, expected);

        ASSERT_EQ(bignum_copy(&x.n, &a.n), BIGNUM_OK);
        const int32_t limbs = x.n.limb_count;
        EXPECT_EQ(bignum_shift_right(&x.n, count), BIGNUM_OK);
        // The shift acts on the magnitude and so rounds towards zero: -5 >> 1 is -2, not -3.
        mpz_tdiv_q_2exp(want.z, za.z, static_cast<mp_bitcnt_t>(count));
        EXPECT_TRUE(equals(x.n, want.z)) << ">> " << count;
        // Shifting right clears top limbs but does not shrink the number, even when the value
        // becomes 0.
        EXPECT_EQ(x.n.limb_count, limbs);
    }
}

TEST_F(BigNumOracle, Multiplication) {
    for (int round = 0; round < 300; ++round) {
        ScopedBigNum a, b;
        rnd_.number(&a.n, 100);
        rnd_.number(&b.n, round % 4 == 0 ? 2 : 100);
        if (round % 2) std::swap(a.n, b.n);
        Mpz za, zb, want;
        to_mpz(za.z, a.n);
        to_mpz(zb.z, b.n);
        for (Alias alias : kAliases) {
            const BigNum& b_in = alias == X_IS_A_AND_B ? a.n : b.n;
            SCOPED_TRACE(::testing::Message() << "round " << round << " alias " << alias);
            ScopedBigNum x;
            ASSERT_EQ(run_aliased(bignum_mul, alias, &x.n, a.n, b_in), BIGNUM_OK);
            mpz_mul(want.z, za.z, alias == X_IS_A_AND_B ? za.z : zb.z);
            EXPECT_TRUE(equals(x.n, want.z));
            // Checked apart from the value, because equals treats a zero of either sign as the
            // same number.
            EXPECT_EQ(x.n.sign, a.n.sign * b_in.sign);
        }
        // A fresh destination gets exactly i + j limbs for i- and j-limb factors.
        ScopedBigNum x;
        ASSERT_EQ(bignum_mul(&x.n, &a.n, &b.n), BIGNUM_OK);
        const int32_t i = static_cast<int32_t>(magnitude_of(a.n).size());
        const int32_t j = static_cast<int32_t>(magnitude_of(b.n).size());
        // A zero factor counts as 0 limbs, so zero times zero would give a size of 0; the product
        // still gets one limb.
        EXPECT_EQ(x.n.limb_count, std::max(i + j, 1));
    }
}

TEST_F(BigNumOracle, DivisionRemainderAndMod) {
    for (int round = 0; round < 400; ++round) {
        ScopedBigNum a, b;
        rnd_.number(&a.n, 100);
        rnd_.number(&b.n, round % 3 == 0 ? 2 : 100);
        // Zero is a legal draw but not a legal divisor, so it is replaced by 7.
        if (bignum_cmp_int(&b.n, 0) == 0) {
            ASSERT_EQ(bignum_add_int(&b.n, &b.n, 7), BIGNUM_OK);
        }
        Mpz za, zb, want;
        to_mpz(za.z, a.n);
        to_mpz(zb.z, b.n);
        SCOPED_TRACE(::testing::Message()
                     << "round " << round << " a=" << hex(za.z) << " b=" << hex(zb.z));

        // Truncated remainder: the dividend's sign, a zero remainder +1.
        mpz_tdiv_r(want.z, za.z, zb.z);
        // X_IS_A_AND_B is left out because it would divide a by itself and ignore b.
        for (Alias alias : {FRESH, X_IS_A, X_IS_B}) {
            ScopedBigNum r;
            ASSERT_EQ(run_aliased(bignum_div, alias, &r.n, a.n, b.n), BIGNUM_OK);
            EXPECT_TRUE(equals(r.n, want.z)) << "alias " << alias;
            if (mpz_sgn(want.z) == 0) {
                EXPECT_EQ(r.n.sign, 1);
            } else if (mpz_cmpabs(za.z, zb.z) >= 0) {
                EXPECT_EQ(r.n.sign, a.n.sign);
            }
        }
        // A null destination is accepted when the caller does not want the remainder.
        EXPECT_EQ(bignum_div(nullptr, &a.n, &b.n), BIGNUM_OK);

        // mod reduces by |B| into 0..|B|-1, also in place.
        mpz_mod(want.z, za.z, zb.z);
        ScopedBigNum r;
        ASSERT_EQ(bignum_mod(&r.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_TRUE(equals(r.n, want.z));
        EXPECT_EQ(r.n.sign, 1);
        // This runs last because it replaces the dividend; the expected value was taken from za
        // beforehand.
        ASSERT_EQ(bignum_mod(&a.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_TRUE(equals(a.n, want.z));
    }
}

}  // namespace
