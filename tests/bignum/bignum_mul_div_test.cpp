// SPDX-License-Identifier: MIT
// Products, remainders and reductions: the limb counts, signs, aliasing and
// the division's rare correction paths, with values worked out by hand.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_test_support.h"
#include "support/test_heap.h"

namespace {

using Limbs = std::vector<uint32_t>;

// The count covers the source only, so the carry out of limb 1 has to run on through d[2] and
// d[3], turning both to 0, until d[4] absorbs it and goes from 7 to 8. The caller must provide
// enough limbs above the source for the carry to end in.
TEST(BigNumMulAddLimbs, CarryRipplesAboveTheSource) {
    uint32_t d[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 7};
    const uint32_t s[2] = {1, 0};
    bignum_mul_add_limbs(2, s, d, 1);
    EXPECT_EQ((Limbs(d, d + 5)), (Limbs{0, 0, 0, 0, 8}));

    // (2^32-1)^2 + (2^32-1) + carry: the largest step, with no overflow.
    uint32_t e[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0};
    const uint32_t t[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    // Limb 0 gives a low half of 0 and a carry of 0xFFFFFFFF. Limb 1 then sums product, old limb
    // and carry to exactly 2^64 - 1, so both halves are 0xFFFFFFFF and the carry lands in e[2].
    bignum_mul_add_limbs(2, t, e, 0xFFFFFFFF);
    // (2^64-1) + (2^64-1)(2^32-1) = (2^64-1)*2^32
    EXPECT_EQ((Limbs(e, e + 3)), (Limbs{0, 0xFFFFFFFF, 0xFFFFFFFF}));

    uint32_t f[1] = {5};
    // A count of zero leaves nothing to read, so a null source is accepted and f[0] keeps its 5
    // whatever the multiplier.
    bignum_mul_add_limbs(0, nullptr, f, 9);
    EXPECT_EQ(f[0], 5u);
}

TEST(BigNumMul, SquareInPlaceAndSignedZero) {
    ScopedBigNum x, zero;
    set_limbs(&x.n, {0xFFFFFFFF, 0xFFFFFFFF}, -1);
    // The destination is also both factors, so writing product limbs must not disturb factor limbs
    // that are still needed.
    ASSERT_EQ(bignum_mul(&x.n, &x.n, &x.n), BIGNUM_OK);
    // (2^64-1)^2 = 2^128 - 2^65 + 1
    EXPECT_EQ(limbs_of(x.n), (Limbs{1, 0, 0xFFFFFFFE, 0xFFFFFFFF}));
    EXPECT_EQ(x.n.sign, 1);

    set_limbs(&x.n, {3}, -1);
    ASSERT_EQ(bignum_set_int(&zero.n, 0), BIGNUM_OK);
    ASSERT_EQ(bignum_mul(&x.n, &x.n, &zero.n), BIGNUM_OK);
    // The sign is the product of the factors' signs even for a zero value, so -3 * 0 carries -1
    // and still compares equal to 0.
    EXPECT_EQ(x.n.sign, -1);
    EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);

    ScopedBigNum empty, y;
    ASSERT_EQ(bignum_mul(&y.n, &empty.n, &empty.n), BIGNUM_OK);
    EXPECT_EQ(limbs_of(y.n), (Limbs{0}));
}

TEST(BigNumMul, DestinationLimbCounts) {
    ScopedBigNum a, b, x;
    set_limbs(&a.n, {1, 2, 3, 0, 0});  // 3 significant limbs
    set_limbs(&b.n, {4, 5});
    // Size follows the significant limbs, 3 + 2 = 5 and not 5 + 2 = 7; the fifth limb stays
    // although it is 0.
    ASSERT_EQ(bignum_mul(&x.n, &a.n, &b.n), BIGNUM_OK);
    EXPECT_EQ(x.n.limb_count, 5);
    // 1*4, 1*5 + 2*4, 2*5 + 3*4, 3*5
    EXPECT_EQ(limbs_of(x.n), (Limbs{4, 13, 22, 15, 0}));

    ScopedBigNum big;
    set_limbs(&big.n, Limbs(9, 0xAAAAAAAA));
    // A destination that is already large enough keeps its 9 limbs, so the old 0xAAAAAAAA limbs
    // above the product must be cleared. The value is 4*4, 2*4*5, 5*5.
    ASSERT_EQ(bignum_mul(&big.n, &b.n, &b.n), BIGNUM_OK);
    EXPECT_EQ(big.n.limb_count, 9);
    EXPECT_EQ(magnitude_of(big.n), (Limbs{16, 40, 25}));
}

// One division with the results of both reductions. Limbs run from least to most significant, and
// an empty list stands for 0.
struct RemainderCase {
    const char* what;
    Limbs a;
    int32_t a_sign;
    Limbs b;
    int32_t b_sign;
    Limbs remainder;  // magnitude
    // Follows the dividend, except that a zero remainder is +1, as in the row for -6 by 3.
    int32_t remainder_sign;
    Limbs mod;  // bignum_mod's result, 0 <= mod < |b|
};

// gtest shows a failing case by its name, not by its bytes.
void PrintTo(const RemainderCase& c, std::ostream* os) { *os << c.what; }

// The sign rows show how the two results differ: -7 by 3 leaves -1 after truncation, and mod lifts
// that to 3 - 1 = 2. In the add-back row the quotient is 0x7FFFFFFF, since 2^31 times the divisor
// exceeds the dividend by 2^63 + 2^31 - 1.
const RemainderCase kRemainderCases[] = {
    {"-7 by 3", {7}, -1, {3}, 1, {1}, -1, {2}},
    {"7 by -3", {7}, 1, {3}, -1, {1}, 1, {1}},
    {"-7 by -3", {7}, -1, {3}, -1, {1}, -1, {2}},
    {"-6 by 3", {6}, -1, {3}, 1, {}, 1, {}},
    {"21 by 7", {21}, 1, {7}, 1, {}, 1, {}},
    {"5 by 7", {5}, 1, {7}, 1, {5}, 1, {5}},
    {"-5 by 7", {5}, -1, {7}, 1, {5}, -1, {2}},
    // 2^32 - 1 divides sum(limb_k) mod (2^32 - 1): top bit 31 set, shifted by 31.
    {"by 0xFFFFFFFF",
     {0x9f767c45, 0x4164d839, 0xbde5c099, 0x5bc8fbbc, 0xcb91ce37},
     1,
     {0xFFFFFFFF},
     1,
     {0xc61bdf0c},
     1,
     {0xc61bdf0c}},
    // Highest bit exactly bit 30: not shifted. The remainder is the low 30 bits.
    {"by 0x40000000",
     {0x9f767c45, 0x4164d839, 0xbde5c099, 0x5bc8fbbc, 0xcb91ce37},
     1,
     {0x40000000},
     1,
     {0x1f767c45},
     1,
     {0x1f767c45}},
    {"by 2^63 + 12345",
     {0x9f767c45, 0x4164d839, 0xbde5c099, 0x5bc8fbbc, 0xcb91ce37},
     1,
     {12345, 0x80000000},
     1,
     {0x653b5e27, 0x20629d87},
     1,
     {0x653b5e27, 0x20629d87}},
    // X[i] == Y[t] at the first digit: the estimate starts at 0xFFFFFFFF.
    // 2^94 mod (2^62 + 1) = 2^62 + 1 - 2^32, since 2^62 = -1.
    {"first estimate 0xFFFFFFFF",
     {0, 0, 0x40000000},
     1,
     {1, 0x40000000},
     1,
     {1, 0x3FFFFFFF},
     1,
     {1, 0x3FFFFFFF}},
    // A digit that is one too large after the three-limb test: add-back.
    {"add-back",
     {1, 0x3FFFFFFF, 0, 0x40000000},
     1,
     {0x7FFFFFFF, 1, 0x80000000},
     1,
     {0, 0x80000001, 0x7FFFFFFF},
     1,
     {0, 0x80000001, 0x7FFFFFFF}},
};

class BigNumRemainder : public ::testing::TestWithParam<RemainderCase> {};

TEST_P(BigNumRemainder, DivAndMod) {
    const RemainderCase& c = GetParam();
    ScopedTestHeap heap;
    {
        // The inner scope ends the numbers' lifetime before the heap counters are read; otherwise
        // their limb arrays would still count as live.
        ScopedBigNum a, b, r, m, in_place;
        set_limbs(&a.n, c.a, c.a_sign);
        set_limbs(&b.n, c.b, c.b_sign);
        ASSERT_EQ(bignum_div(&r.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(r.n), c.remainder);
        EXPECT_EQ(r.n.sign, c.remainder_sign);
        ASSERT_EQ(bignum_mod(&m.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(m.n), c.mod);
        EXPECT_EQ(m.n.sign, 1);
        // R = A and R = B give the same remainder.
        ASSERT_EQ(bignum_copy(&in_place.n, &a.n), BIGNUM_OK);
        ASSERT_EQ(bignum_div(&in_place.n, &in_place.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(in_place.n), c.remainder);
        EXPECT_EQ(in_place.n.sign, c.remainder_sign);
        // This overwrites the divisor with the remainder, so b is loaded again before the next
        // reduction.
        ASSERT_EQ(bignum_div(&b.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(b.n), c.remainder);
        set_limbs(&b.n, c.b, c.b_sign);
        ASSERT_EQ(bignum_mod(&a.n, &a.n, &b.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(a.n), c.mod);
        EXPECT_EQ(a.n.sign, 1);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, BigNumRemainder, ::testing::ValuesIn(kRemainderCases),
                         [](const ::testing::TestParamInfo<RemainderCase>& info) {
                             std::string name;
                             // gtest accepts only letters, digits and underscores in these names,
                             // and they must be unique: "-7 by 3" becomes "_7_by_3" and "7 by -3"
                             // becomes "7_by__3".
                             for (const char* p = info.param.what; *p != 0; ++p) {
                                 name +=
                                     (std::isalnum(static_cast<unsigned char>(*p)) != 0) ? *p : '_';
                             }
                             return name;
                         });

TEST(BigNumDiv, ASmallerDividendIsCopiedExactly) {
    ScopedBigNum a, b, r;
    set_limbs(&a.n, {5, 0, 0}, -1);
    set_limbs(&b.n, {0, 1});
    ASSERT_EQ(bignum_div(&r.n, &a.n, &b.n), BIGNUM_OK);
    // The copy drops the dividend's two zero top limbs.
    EXPECT_EQ(limbs_of(r.n), (Limbs{5}));
    EXPECT_EQ(r.n.sign, -1);
    // A zero dividend with sign -1 stays as it is (|A| < |B|).
    set_limbs(&a.n, {0}, -1);
    ASSERT_EQ(bignum_div(&r.n, &a.n, &b.n), BIGNUM_OK);
    EXPECT_EQ(r.n.sign, -1);
    ASSERT_EQ(bignum_mod(&r.n, &a.n, &b.n), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp_int(&r.n, 0), 0);
}

TEST(BigNumDiv, ByZeroTouchesNothing) {
    ScopedTestHeap heap;
    {
        ScopedBigNum a, r, zero, negative_zero, empty;
        set_limbs(&a.n, {7});
        set_limbs(&r.n, {1, 2}, -1);
        set_limbs(&zero.n, {0, 0});
        set_limbs(&negative_zero.n, {0}, -1);
        // Read after the operands are set up, so the later comparison shows that a refused
        // division allocates nothing.
        const long allocations = heap.allocations();
        // Zero comes in three forms here: two zero limbs, a zero limb with sign -1, and no limbs.
        for (const BigNum* b : {&zero.n, &negative_zero.n, &empty.n}) {
            EXPECT_EQ(bignum_div(&r.n, &a.n, b), BIGNUM_DIVIDE_BY_ZERO);
            EXPECT_EQ(bignum_mod(&r.n, &a.n, b), BIGNUM_DIVIDE_BY_ZERO);
            EXPECT_EQ(bignum_div(nullptr, &a.n, b), BIGNUM_DIVIDE_BY_ZERO);
        }
        EXPECT_EQ(limbs_of(r.n), (Limbs{1, 2}));
        EXPECT_EQ(r.n.sign, -1);
        EXPECT_EQ(heap.allocations(), allocations);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
}

}  // namespace
