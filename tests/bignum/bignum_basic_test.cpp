// SPDX-License-Identifier: MIT
// Representation, growth, copies, shifts, comparisons, addition and
// subtraction: the limb counts and signs that an oracle cannot show.
#include <climits>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_test_support.h"
#include "support/test_heap.h"

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
#include <sys/mman.h>
// The huge-number test needs mmap and 256 MiB of contiguous address space, so it is built on Linux
// with pointers wider than 32 bits and left out elsewhere.
#define STATICHEX_HUGE_NUMBERS 1
#endif

namespace {

using Limbs = std::vector<uint32_t>;

TEST(BigNumLifecycle, InitFreeAndTheListForms) {
    BigNum a, b, c;
    bignum_init(&a, &b, &c);
    for (const BigNum* x : {&a, &b, &c}) {
        EXPECT_EQ(x->sign, 1);
        EXPECT_EQ(x->limb_count, 0);
        EXPECT_EQ(x->limbs, nullptr);
    }
    set_limbs(&a, {1, 2});
    set_limbs(&c, {3});
    // b still has no limbs here, so the list form has to pass over an empty number and go on to c.
    bignum_free(&a, &b, &c);
    EXPECT_EQ(a.limb_count, 0);
    EXPECT_EQ(c.limbs, nullptr);
    bignum_free(&a);  // twice is harmless
    EXPECT_EQ(a.limbs, nullptr);

    // A null entry ends the list: the numbers after it are not touched.
    BigNum untouched{-1, 7, nullptr};
    // The sentinel's sign of -1 and count of 7 differ from the 1 and 0 that initialization writes,
    // so a single write past the null would show.
    bignum_init(nullptr, &untouched);
    EXPECT_EQ(untouched.sign, -1);
    EXPECT_EQ(untouched.limb_count, 7);
    // The cast passes a null of type BigNum*, while the literal further down has the type
    // std::nullptr_t; both must end the list.
    bignum_init(&a, static_cast<BigNum*>(nullptr), &untouched);
    EXPECT_EQ(untouched.limb_count, 7);

    // A literal nullptr ends a list too, as callers write it.
    set_limbs(&a, {4});
    set_limbs(&b, {5, 6});
    bignum_free(&a, &b, nullptr);
    EXPECT_EQ(a.limbs, nullptr);
    EXPECT_EQ(b.limbs, nullptr);
    bignum_init(&a, nullptr, &untouched);
    EXPECT_EQ(untouched.limb_count, 7);
    bignum_free(&a, &b, nullptr, &untouched);
    EXPECT_EQ(untouched.limb_count, 7);
}

TEST(BigNumGrow, IsExactKeepsTheValueAndWipesTheOldArray) {
    ScopedTestHeap heap;
    {
        // x sits in an inner scope so that its array is released before the heap is asked for its
        // live blocks.
        ScopedBigNum x;
        ASSERT_EQ(bignum_grow(&x.n, 3), BIGNUM_OK);
        EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0, 0}));
        x.n.limbs[0] = 7;
        x.n.limbs[2] = 9;
        // A request at or below the present count, negative ones included, succeeds and changes
        // nothing: the count stays at 3.
        ASSERT_EQ(bignum_grow(&x.n, 2), BIGNUM_OK);
        ASSERT_EQ(bignum_grow(&x.n, -5), BIGNUM_OK);
        EXPECT_EQ(x.n.limb_count, 3);
        ASSERT_EQ(bignum_grow(&x.n, 5), BIGNUM_OK);
        EXPECT_EQ(limbs_of(x.n), (Limbs{7, 0, 9, 0, 0}));
        // One allocation for 3 limbs and one for 5; the requests for 2 and -5 made none.
        EXPECT_EQ(heap.allocations(), 2);

        uint32_t* before = x.n.limbs;
        // The count starts at this call, so the next allocation is the one that fails. The number
        // must then keep its old array, the same pointer with the same limbs.
        heap.fail_at(1);
        EXPECT_EQ(bignum_grow(&x.n, 6), BIGNUM_OUT_OF_MEMORY);
        EXPECT_EQ(x.n.limbs, before);
        EXPECT_EQ(limbs_of(x.n), (Limbs{7, 0, 9, 0, 0}));
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);  // the array replaced by growth too
}

TEST(BigNumCopy, LimbCountsAndSigns) {
    ScopedBigNum x, y;
    // The copy is sized by the highest nonzero limb, not by the source's count: three limbs
    // holding 5 arrive as one.
    set_limbs(&y.n, {5, 0, 0}, -1);
    ASSERT_EQ(bignum_copy(&x.n, &y.n), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{5}));
    EXPECT_EQ(x.n.sign, -1);

    // A destination that is already larger keeps its ten limbs, and the nine above the copied one
    // must be cleared or the old value would show through.
    set_limbs(&x.n, Limbs(10, 0xFFFFFFFF));
    set_limbs(&y.n, {42});
    ASSERT_EQ(bignum_copy(&x.n, &y.n), BIGNUM_OK);
    EXPECT_EQ(x.n.limb_count, 10);
    EXPECT_EQ(magnitude_of(x.n), (Limbs{42}));

    ScopedBigNum empty;
    // An empty source zeroes the limbs in place and resets the sign to 1; the array is not given
    // up.
    set_limbs(&x.n, {1, 2, 3}, -1);
    ASSERT_EQ(bignum_copy(&x.n, &empty.n), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0, 0}));
    EXPECT_EQ(x.n.sign, 1);

    // Zero with limbs copies as one limb (the short scan keeps index 0).
    ScopedBigNum fresh;
    set_limbs(&y.n, {0, 0});
    ASSERT_EQ(bignum_copy(&fresh.n, &y.n), BIGNUM_OK);
    EXPECT_EQ(limbs_of(fresh.n), (Limbs{0}));

    ASSERT_EQ(bignum_copy(&x.n, &x.n), BIGNUM_OK);
}

TEST(BigNumSetInt, SignsAndTheMostNegativeValue) {
    ScopedBigNum x;
    // The magnitude 2^31 does not fit int32_t, so it has to be formed in unsigned arithmetic;
    // negating the argument as it stands would overflow.
    ASSERT_EQ(bignum_set_int(&x.n, INT32_MIN), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0x80000000u}));
    EXPECT_EQ(x.n.sign, -1);
    set_limbs(&x.n, {1, 2, 3}, -1);
    ASSERT_EQ(bignum_set_int(&x.n, 0), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0, 0}));
    EXPECT_EQ(x.n.sign, 1);
    ASSERT_EQ(bignum_set_int(&x.n, INT32_MAX), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0x7FFFFFFFu, 0, 0}));
}

TEST(BigNumFromBytes, BigEndianWithLeadingZeros) {
    ScopedBigNum x;
    // The last four bytes, 02 03 04 05, form limb 0 and the 01 before them forms limb 1.
    const uint8_t seven[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_EQ(bignum_from_bytes(&x.n, seven, 7), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0x02030405u, 0x01u}));
    EXPECT_EQ(x.n.sign, 1);

    ScopedBigNum z;
    // A null pointer is accepted with length 0 and gives zero held in one limb, not an empty
    // number.
    ASSERT_EQ(bignum_from_bytes(&z.n, nullptr, 0), BIGNUM_OK);
    EXPECT_EQ(limbs_of(z.n), (Limbs{0}));
    // Six bytes would span two limbs, yet z stays at one: leading zero bytes are skipped before
    // the size is worked out.
    const uint8_t zeros[] = {0, 0, 0, 0, 0, 0};
    ASSERT_EQ(bignum_from_bytes(&z.n, zeros, 6), BIGNUM_OK);
    EXPECT_EQ(limbs_of(z.n), (Limbs{0}));

    // An old larger value is cleared, sign included.
    set_limbs(&x.n, {9, 9, 9}, -1);
    const uint8_t one[] = {0x01};
    ASSERT_EQ(bignum_from_bytes(&x.n, one, 1), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{1, 0, 0}));
    EXPECT_EQ(x.n.sign, 1);
}

TEST(BigNumBitLength, Cases) {
    ScopedBigNum x;
    EXPECT_EQ(bignum_bit_length(&x.n), 0);
    // The length is 32i + j + 1 for top set bit j of limb i, with zero limbs above it skipped: {0,
    // 0x80000000, 0} gives 32 + 31 + 1 = 64.
    const struct {
        Limbs limbs;
        int32_t bits;
    } cases[] = {
        {{0}, 0},           {{0, 0, 0}, 0}, {{1}, 1},
        {{0xFFFFFFFF}, 32}, {{0, 1}, 33},   {{0, 0x80000000u, 0}, 64},
    };
    for (const auto& c : cases) {
        set_limbs(&x.n, c.limbs);
        EXPECT_EQ(bignum_bit_length(&x.n), c.bits) << c.limbs.size();
    }
}

#ifdef STATICHEX_HUGE_NUMBERS
// Numbers of 2^26 limbs and more, whose bit length 32i + j + 1 no longer
// fits int32_t. Only the top limb is read, so the limb array is a reserved
// mapping of which one page is ever touched.
TEST(BigNumBitLength, HugeNumbersSaturateInsteadOfOverflowing) {
    constexpr int32_t k26 = int32_t{1} << 26;
    const size_t bytes = (static_cast<size_t>(k26) + 1) * sizeof(uint32_t);
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto* limbs = static_cast<uint32_t*>(map);
    const struct {
        int32_t limb_count;
        uint32_t top;
        int32_t bits;
    } cases[] = {
        {k26, 0x7FFFFFFF, INT32_MAX},  // 32 (2^26 - 1) + 31 = 2^31 - 1, the largest exact length
        {k26, 0x80000000, INT32_MAX},  // 2^31
        {k26 + 1, 1, INT32_MAX},       // 2^31 + 1
        {k26 - 1, 0xFFFFFFFF, INT32_MAX - 31},  // 2^31 - 32
    };
    for (const auto& c : cases) {
        limbs[c.limb_count - 1] = c.top;
        // A plain BigNum, not a ScopedBigNum: the limbs belong to the mapping and must not be
        // handed to bignum_free.
        const BigNum x{1, c.limb_count, limbs};
        EXPECT_EQ(bignum_bit_length(&x), c.bits) << c.limb_count << " " << c.top;
        // Back to zero, so that in each case the top limb is the only nonzero one.
        limbs[c.limb_count - 1] = 0;
    }
    munmap(map, bytes);
}
#endif

TEST(BigNumShift, LimbCounts) {
    ScopedBigNum x;
    set_limbs(&x.n, {1});
    ASSERT_EQ(bignum_shift_left(&x.n, 31), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0x80000000u}));
    set_limbs(&x.n, {1});
    ASSERT_EQ(bignum_shift_left(&x.n, 32), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 1}));

    // Grows only when the value would not fit, then exactly.
    set_limbs(&x.n, {0x0000FFFF, 0, 0});
    // The value has 16 bits and 16 + 48 = 64, which two limbs hold, so the three present are
    // enough and the count stays.
    ASSERT_EQ(bignum_shift_left(&x.n, 48), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0xFFFF0000u, 0}));
    set_limbs(&x.n, {0xFFFFFFFF, 0xFFFFFFFF});
    // 64 + 33 = 97 bits need a fourth limb, which holds the single top bit.
    ASSERT_EQ(bignum_shift_left(&x.n, 33), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0xFFFFFFFE, 0xFFFFFFFF, 1}));

    ScopedBigNum empty;
    ASSERT_EQ(bignum_shift_left(&empty.n, 40), BIGNUM_OK);
    EXPECT_EQ(bignum_cmp_int(&empty.n, 0), 0);

    set_limbs(&x.n, {0x12345678, 0x9ABCDEF0}, -1);
    // Shifting out every bit leaves a zero that keeps its limb count and its sign of -1, so code
    // reading the result must not take the sign alone to mean a value below zero.
    EXPECT_EQ(bignum_shift_right(&x.n, 64), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0}));
    EXPECT_EQ(x.n.sign, -1);
    set_limbs(&x.n, {0x12345678, 0x9ABCDEF0, 0});
    // 36 is one whole limb and 4 bits: limb 1 moves down to limb 0 as 0x9ABCDEF0 >> 4 =
    // 0x09ABCDEF.
    EXPECT_EQ(bignum_shift_right(&x.n, 36), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0x09ABCDEFu, 0, 0}));
}

TEST(BigNumShift, NegativeAndZeroCountsLeaveTheNumber) {
    ScopedBigNum x;
    set_limbs(&x.n, {0x12345678, 0x9ABCDEF0}, -1);
    // A negative count means no shift, not a shift the other way. INT32_MIN is included because it
    // has no positive counterpart in int32_t.
    for (int32_t count : {0, -1, -32, INT32_MIN}) {
        ASSERT_EQ(bignum_shift_left(&x.n, count), BIGNUM_OK);
        ASSERT_EQ(bignum_shift_right(&x.n, count), BIGNUM_OK);
        EXPECT_EQ(limbs_of(x.n), (Limbs{0x12345678, 0x9ABCDEF0})) << count;
        EXPECT_EQ(x.n.sign, -1);
    }
}

TEST(BigNumShift, FailedGrowthLeavesTheNumber) {
    ScopedBigNum x;
    // With all 128 bits set, a shift by one needs a fifth limb. The growth has to come before any
    // limb is changed, or the failure would leave a half-shifted number.
    set_limbs(&x.n, Limbs(4, 0xFFFFFFFF));
    ScopedTestHeap heap;
    heap.fail_at(1);
    EXPECT_EQ(bignum_shift_left(&x.n, 1), BIGNUM_OUT_OF_MEMORY);
    EXPECT_EQ(limbs_of(x.n), Limbs(4, 0xFFFFFFFF));
}

TEST(BigNumCmp, SignsLengthsAndZeros) {
    ScopedBigNum five, big_neg, zero_neg, three, empty;
    set_limbs(&five.n, {5});
    set_limbs(&big_neg.n, {0, 0x100}, -1);  // -(2^40)
    // A zero may carry the sign -1 and still has to compare as plain zero: above -5, equal to 0
    // and to a number without limbs.
    set_limbs(&zero_neg.n, {0, 0}, -1);
    // The zero upper limbs check that magnitude decides and not the count: 3 in three limbs is
    // below 5 in one.
    set_limbs(&three.n, {3, 0, 0});
    EXPECT_EQ(bignum_cmp(&five.n, &big_neg.n), 1);
    EXPECT_EQ(bignum_cmp(&big_neg.n, &five.n), -1);
    EXPECT_EQ(bignum_cmp_abs(&five.n, &big_neg.n), -1);
    EXPECT_EQ(bignum_cmp_int(&zero_neg.n, -5), 1);
    EXPECT_EQ(bignum_cmp_int(&zero_neg.n, 0), 0);
    EXPECT_EQ(bignum_cmp(&zero_neg.n, &empty.n), 0);
    EXPECT_EQ(bignum_cmp(&zero_neg.n, &three.n), -1);
    EXPECT_EQ(bignum_cmp(&three.n, &five.n), -1);
    EXPECT_EQ(bignum_cmp_int(&big_neg.n, INT32_MIN), -1);
    EXPECT_EQ(bignum_cmp_int(&five.n, 5), 0);
    EXPECT_EQ(bignum_cmp_abs(&empty.n, &zero_neg.n), 0);
}

TEST(BigNumAdd, CarriesAndGrowth) {
    ScopedBigNum x, a;
    set_limbs(&a.n, {0xFFFFFFFF, 0xFFFFFFFF, 5});
    // The carry crosses two full limbs and stops in the third, 5 becoming 6, so no growth is
    // needed.
    ASSERT_EQ(bignum_add_int(&a.n, &a.n, 1), BIGNUM_OK);
    EXPECT_EQ(limbs_of(a.n), (Limbs{0, 0, 6}));
    set_limbs(&a.n, {0xFFFFFFFF});
    ASSERT_EQ(bignum_add_int(&x.n, &a.n, 1), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 1}));
    // The carry runs through X's zero upper limbs before X grows.
    set_limbs(&x.n, {0xFFFFFFFF, 0xFFFFFFFF, 0});
    ASSERT_EQ(bignum_add_int(&x.n, &x.n, 1), BIGNUM_OK);
    EXPECT_EQ(limbs_of(x.n), (Limbs{0, 0, 1}));

    // X = A = B doubles.
    set_limbs(&a.n, {0x80000001, 0xFFFFFFFF});
    // Both operands are also the destination, so each limb has to be read before it is
    // overwritten. Limb 0 gives 2 and a carry, limb 1 gives 0xFFFFFFFF and a carry, and that last
    // carry becomes a third limb.
    ASSERT_EQ(bignum_add(&a.n, &a.n, &a.n), BIGNUM_OK);
    EXPECT_EQ(limbs_of(a.n), (Limbs{2, 0xFFFFFFFF, 1}));
}

TEST(BigNumAdd, OppositesLeaveAZeroWithTheFirstSign) {
    ScopedBigNum x, a, b, three;
    set_limbs(&a.n, {5}, -1);
    set_limbs(&b.n, {5});
    set_limbs(&three.n, {3});
    // -5 + 5 takes the sign of the first operand even though the result is zero; the comparisons
    // below show that such a zero still counts as 0.
    ASSERT_EQ(bignum_add(&x.n, &a.n, &b.n), BIGNUM_OK);
    EXPECT_EQ(magnitude_of(x.n), Limbs{});
    EXPECT_EQ(x.n.sign, -1);
    EXPECT_EQ(bignum_cmp_int(&x.n, 0), 0);
    EXPECT_EQ(bignum_cmp(&x.n, &three.n), -1);
}

TEST(BigNumSubAbs, SmallerFirstOperandTouchesNothing) {
    ScopedTestHeap heap;
    {
        ScopedBigNum x, three, five;
        set_limbs(&x.n, {0xDEAD, 0xBEEF}, -1);
        set_limbs(&three.n, {3});
        set_limbs(&five.n, {5});
        uint32_t* before = x.n.limbs;
        // Taken after the operands are set up, so that the later check proves the refused
        // subtraction allocated nothing: the magnitudes are compared before X is touched.
        const long allocations = heap.allocations();
        EXPECT_EQ(bignum_sub_abs(&x.n, &three.n, &five.n), BIGNUM_NEGATIVE_RESULT);
        EXPECT_EQ(x.n.limbs, before);
        EXPECT_EQ(limbs_of(x.n), (Limbs{0xDEAD, 0xBEEF}));
        EXPECT_EQ(x.n.sign, -1);
        EXPECT_EQ(heap.allocations(), allocations);
        // Also when X is the larger operand itself.
        EXPECT_EQ(bignum_sub_abs(&five.n, &three.n, &five.n), BIGNUM_NEGATIVE_RESULT);
        EXPECT_EQ(limbs_of(five.n), (Limbs{5}));

        // Equal operands are not a negative result: the call succeeds and gives zero.
        ASSERT_EQ(bignum_sub_abs(&x.n, &five.n, &five.n), BIGNUM_OK);
        EXPECT_EQ(magnitude_of(x.n), Limbs{});
        ASSERT_EQ(bignum_sub_abs(&five.n, &five.n, &three.n), BIGNUM_OK);
        EXPECT_EQ(limbs_of(five.n), (Limbs{2}));
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);  // the copy taken for X = B
}

TEST(BigNumSubLimbs, BorrowRipplesUpAndZeroCountDoesNothing) {
    // The value is 2^96, so subtracting 1 borrows through three zero limbs and turns the top 1
    // into 0. The call takes no length for d, so the caller must make sure that a limb within the
    // array can absorb the borrow.
    uint32_t d[4] = {0, 0, 0, 1};
    const uint32_t s[1] = {1};
    bignum_sub_limbs(1, s, d);
    EXPECT_EQ(d[0], 0xFFFFFFFFu);
    EXPECT_EQ(d[2], 0xFFFFFFFFu);
    EXPECT_EQ(d[3], 0u);
    // A second subtraction would turn d[0] into 0xFFFFFFFE, so the unchanged limb shows that
    // counts of 0 and below do nothing.
    bignum_sub_limbs(0, s, d);
    bignum_sub_limbs(-3, s, d);
    EXPECT_EQ(d[0], 0xFFFFFFFFu);
}

}  // namespace
