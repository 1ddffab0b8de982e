// SPDX-License-Identifier: MIT
// Allocation failure on 3072-bit operands: fail the k-th allocation for every
// k until the call succeeds. Each failing call returns BIGNUM_OUT_OF_MEMORY,
// leaks nothing, leaves its destination a valid number that can be freed or
// written again, and every limb array released on the way was zeroed.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_test_support.h"
#include "support/test_heap.h"

namespace {

// A number whose fields are consistent: freeing it and writing it again work.
void expect_valid(BigNum* x) {
    EXPECT_GE(x->limb_count, 0);
    EXPECT_EQ(x->limb_count == 0, x->limbs == nullptr);
    EXPECT_TRUE(x->sign == 1 || x->sign == -1);
}

// Blocks held by the numbers a call may legitimately leave holding limbs.
long held_blocks(std::initializer_list<const BigNum*> kept) {
    long blocks = 0;
    for (const BigNum* x : kept) blocks += x->limbs != nullptr ? 1 : 0;
    return blocks;
}

// Runs call() with the k-th allocation failing, k = 1, 2, ..., until it
// succeeds; returns the number of failing runs. Only the destination (and a
// cache) may hold blocks that were not there before.
long fail_every_allocation(ScopedTestHeap& heap, BigNum* destination,
                           const std::function<int32_t()>& call, const BigNum* cache = nullptr,
                           const std::function<void()>& after_failure = {}) {
    const BigNum none{1, 0, nullptr};
    const BigNum* kept_cache = cache != nullptr ? cache : &none;
    const long baseline = heap.live_blocks() - held_blocks({destination, kept_cache});
    for (long k = 1; k < 100000; ++k) {
        heap.fail_at(k);
        const int32_t rc = call();
        heap.fail_at(0);
        if (rc == BIGNUM_OK) return k - 1;
        EXPECT_EQ(rc, BIGNUM_OUT_OF_MEMORY) << "k = " << k;
        EXPECT_EQ(heap.live_blocks() - held_blocks({destination, kept_cache}), baseline)
            << "k = " << k;
        EXPECT_EQ(heap.unwiped_releases(), 0) << "k = " << k;
        expect_valid(destination);
        if (after_failure) after_failure();
        if (rc != BIGNUM_OUT_OF_MEMORY) return -1;
    }
    ADD_FAILURE() << "never succeeded";
    return -1;
}

class BigNumAllocationFailure : public ::testing::Test {
   protected:
    void SetUp() override {
        set_hex(&n_.n, kGroup3072Hex);
        // A: a 6144-bit dividend (N^2 - 12345 spread over 192 limbs, negative).
        ASSERT_EQ(bignum_mul(&a_.n, &n_.n, &n_.n), BIGNUM_OK);
        ASSERT_EQ(bignum_add_int(&a_.n, &a_.n, -12345), BIGNUM_OK);
        a_.n.sign = -1;
        // E: a 512-bit exponent with mixed bits.
        std::vector<uint32_t> e(16);
        for (size_t k = 0; k < e.size(); ++k) e[k] = 0x9E3779B9u * static_cast<uint32_t>(k + 1);
        e.back() |= 0x80000000u;
        set_limbs(&e_.n, e);
        set_limbs(&g_.n, {5});
    }
    ScopedBigNum n_, a_, e_, g_;
};

TEST_F(BigNumAllocationFailure, Div) {
    ScopedBigNum want;
    ASSERT_EQ(bignum_div(&want.n, &a_.n, &n_.n), BIGNUM_OK);
    ScopedTestHeap heap;
    {
        ScopedBigNum r;
        set_limbs(&r.n, {1, 2, 3});
        const long failures =
            fail_every_allocation(heap, &r.n, [&] { return bignum_div(&r.n, &a_.n, &n_.n); });
        EXPECT_GT(failures, 5);
        EXPECT_EQ(bignum_cmp(&r.n, &want.n), 0);
        // R = A, on a copy.
        ScopedBigNum a;
        ASSERT_EQ(bignum_copy(&a.n, &a_.n), BIGNUM_OK);
        fail_every_allocation(heap, &a.n, [&] {
            if (int32_t rc = bignum_copy(&a.n, &a_.n); rc != BIGNUM_OK) return rc;
            return bignum_div(&a.n, &a.n, &n_.n);
        });
        EXPECT_EQ(bignum_cmp(&a.n, &want.n), 0);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST_F(BigNumAllocationFailure, Mod) {
    ScopedBigNum want;
    ASSERT_EQ(bignum_mod(&want.n, &a_.n, &n_.n), BIGNUM_OK);
    ScopedTestHeap heap;
    {
        ScopedBigNum r;
        const long failures =
            fail_every_allocation(heap, &r.n, [&] { return bignum_mod(&r.n, &a_.n, &n_.n); });
        EXPECT_GT(failures, 5);
        EXPECT_EQ(bignum_cmp(&r.n, &want.n), 0);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

class BigNumExpModAllocationFailure : public BigNumAllocationFailure,
                                      public ::testing::WithParamInterface<ExpModPath> {
   protected:
    int32_t exp_mod(BigNum* x, const BigNum* a, const BigNum* e, const BigNum* n,
                    BigNum* rr_cache) {
        return GetParam().exp_mod(x, a, e, n, rr_cache);
    }
};

TEST_P(BigNumExpModAllocationFailure, WithAndWithoutCache) {
    ScopedBigNum want, want_rr;
    ASSERT_EQ(exp_mod(&want.n, &g_.n, &e_.n, &n_.n, &want_rr.n), BIGNUM_OK);
    ScopedTestHeap heap;
    {
        ScopedBigNum x;
        const long failures = fail_every_allocation(
            heap, &x.n, [&] { return exp_mod(&x.n, &g_.n, &e_.n, &n_.n, nullptr); });
        // The 32-bit ladder: growths, R^2's division, the base, 16 table
        // entries; the 64-bit one: X and its block of digits.
        EXPECT_GE(failures, is_narrow(GetParam()) ? 21 : 2);
        EXPECT_EQ(bignum_cmp(&x.n, &want.n), 0);

        // With a cache: after each failure it is either still empty or holds
        // the complete R^2 mod N; once filled it is reused by the retries.
        ScopedBigNum y, cache;
        fail_every_allocation(
            heap, &y.n, [&] { return exp_mod(&y.n, &g_.n, &e_.n, &n_.n, &cache.n); }, &cache.n,
            [&] {
                if (cache.n.limb_count != 0) {
                    EXPECT_EQ(bignum_cmp(&cache.n, &want_rr.n), 0);
                }
            });
        EXPECT_EQ(bignum_cmp(&y.n, &want.n), 0);
        EXPECT_EQ(bignum_cmp(&cache.n, &want_rr.n), 0);

        // X = A: the base's own number as destination.
        ScopedBigNum base;
        fail_every_allocation(heap, &base.n, [&] {
            if (int32_t rc = bignum_set_int(&base.n, 5); rc != BIGNUM_OK) return rc;
            return exp_mod(&base.n, &base.n, &e_.n, &n_.n, nullptr);
        });
        EXPECT_EQ(bignum_cmp(&base.n, &want.n), 0);

        // A base to reduce first (negative, of 192 limbs): the reduction's
        // allocations fail too.
        ScopedBigNum want_big, z;
        ASSERT_EQ(exp_mod(&want_big.n, &a_.n, &e_.n, &n_.n, nullptr), BIGNUM_OK);
        const long reduction_failures = fail_every_allocation(
            heap, &z.n, [&] { return exp_mod(&z.n, &a_.n, &e_.n, &n_.n, nullptr); });
        EXPECT_GT(reduction_failures, failures);
        EXPECT_EQ(bignum_cmp(&z.n, &want_big.n), 0);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, BigNumExpModAllocationFailure, ::testing::ValuesIn(exp_mod_paths()),
                         ExpModPathName());

}  // namespace
