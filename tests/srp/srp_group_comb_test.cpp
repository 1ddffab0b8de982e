// SPDX-License-Identifier: MIT
// The built-in group's comb table, as the build generated it: regenerated
// here with the library's general arithmetic (bignum_exp_mod, bignum_mul,
// bignum_mod) and compared entry by entry; the comb exponentiation over it
// against the general one on both digit paths; and its allocation failures.
// No oracle library is needed, so this also runs in the cross builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "bignum/bignum_exp_mod_paths.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"
#include "support/test_heap.h"

namespace {

// The k digits of x (below 2^(64k)), least significant first.
std::vector<uint64_t> digits_of(const BigNum& x, int32_t k) {
    std::vector<uint64_t> d(static_cast<size_t>(k), 0);
    for (int32_t l = 0; l < x.limb_count && l < 2 * k; ++l) {
        d[static_cast<size_t>(l / 2)] |= static_cast<uint64_t>(x.limbs[l]) << (32 * (l % 2));
    }
    return d;
}

struct Group {
    ScopedBigNum n, g;
    Group() {
        EXPECT_EQ(bignum_from_bytes(&n.n, GROUP_3072_MODULUS, 384), BIGNUM_OK);
        EXPECT_EQ(bignum_from_bytes(&g.n, GROUP_3072_GENERATOR, 1), BIGNUM_OK);
    }
};

TEST(GroupComb, DescribesTheGroup) {
    const BigNumComb& comb = GROUP_3072_COMB;
    Group group;
    EXPECT_EQ(comb.digits, 48);
    EXPECT_EQ(comb.base, GROUP_3072_GENERATOR[0]);
    EXPECT_GE(comb.rows * comb.tables * comb.spacing, 512)
        << "x, a SHA-512 digest, must fit the tables";
    EXPECT_EQ(digits_of(group.n.n, 48), std::vector<uint64_t>(comb.modulus, comb.modulus + 48));
    EXPECT_EQ(comb.modulus[0] * comb.mm, ~uint64_t{0}) << "mm = -N^-1 mod 2^64";
}

// Entry j of table t = the product of g^(2^(spacing * (rows * t + i))) over
// j's bits i, times 2^3072, mod N: each power from bignum_exp_mod, the products and the
// factor R from bignum_mul and bignum_mod.
TEST(GroupComb, TableRegeneratedMatchesTheBuiltOne) {
    const BigNumComb& comb = GROUP_3072_COMB;
    Group group;
    std::vector<ScopedBigNum> powers(static_cast<size_t>(comb.rows * comb.tables));
    for (int32_t i = 0; i < comb.rows * comb.tables; ++i) {
        ScopedBigNum e;
        ASSERT_EQ(bignum_set_int(&e.n, 1), BIGNUM_OK);
        ASSERT_EQ(bignum_shift_left(&e.n, comb.spacing * i), BIGNUM_OK);
        ASSERT_EQ(bignum_exp_mod(&powers[static_cast<size_t>(i)].n, &group.g.n, &e.n, &group.n.n,
                                 nullptr),
                  BIGNUM_OK);
    }
    const size_t count = size_t{1} << comb.rows;
    for (size_t t = 0; t < static_cast<size_t>(comb.tables); ++t) {
        std::vector<ScopedBigNum> plain(count);  // entry j without the factor R
        ASSERT_EQ(bignum_set_int(&plain[0].n, 1), BIGNUM_OK);
        for (size_t j = 0; j < count; ++j) {
            if (j > 0) {
                int32_t top = 0;
                while ((j >> (top + 1)) != 0) ++top;
                ASSERT_EQ(
                    bignum_mul(
                        &plain[j].n, &plain[j ^ (size_t{1} << top)].n,
                        &powers[t * static_cast<size_t>(comb.rows) + static_cast<size_t>(top)].n),
                    BIGNUM_OK);
                ASSERT_EQ(bignum_mod(&plain[j].n, &plain[j].n, &group.n.n), BIGNUM_OK);
            }
            ScopedBigNum entry;
            ASSERT_EQ(bignum_copy(&entry.n, &plain[j].n), BIGNUM_OK);
            ASSERT_EQ(bignum_shift_left(&entry.n, 64 * comb.digits), BIGNUM_OK);
            ASSERT_EQ(bignum_mod(&entry.n, &entry.n, &group.n.n), BIGNUM_OK);
            const uint64_t* built =
                comb.entries + (t * count + j) * static_cast<size_t>(comb.digits);
            ASSERT_EQ(digits_of(entry.n, comb.digits),
                      std::vector<uint64_t>(built, built + comb.digits))
                << "table " << t << ", entry " << j;
        }
    }
}

class GroupCombPaths : public ::testing::TestWithParam<ExpModPath> {};

// 0, 1, all ones, a verifier's 512 bits, the key exchange's 384, every
// length that ends a row, and beyond the table's reach.
TEST_P(GroupCombPaths, MatchesTheGeneralMethod) {
    const ExpModPath& path = GetParam();
    Group group;
    uint32_t x = 0x9E3779B9u;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    std::vector<std::vector<uint32_t>> exponents = {
        {}, {0}, {1}, std::vector<uint32_t>(16, 0xFFFFFFFFu)};
    for (int32_t bits : {64, 65, 128, 383, 384, 448, 511, 512, 513, 1024}) {
        std::vector<uint32_t> e(static_cast<size_t>((bits + 31) / 32));
        for (auto& l : e) l = next();
        const int top = (bits - 1) % 32;
        e.back() &= top == 31 ? 0xFFFFFFFFu : (2u << top) - 1;
        e.back() |= 1u << top;
        exponents.push_back(e);
    }
    for (const auto& limbs : exponents) {
        ScopedBigNum e, got, want;
        ASSERT_EQ(bignum_grow(&e.n, static_cast<int32_t>(limbs.size())), BIGNUM_OK);
        for (size_t l = 0; l < limbs.size(); ++l) e.n.limbs[l] = limbs[l];
        ASSERT_EQ(path.exp_mod_comb(&got.n, &group.g.n, &e.n, &group.n.n, &GROUP_3072_COMB),
                  BIGNUM_OK);
        ASSERT_EQ(path.exp_mod(&want.n, &group.g.n, &e.n, &group.n.n, nullptr), BIGNUM_OK);
        EXPECT_EQ(std::vector<uint32_t>(got.n.limbs, got.n.limbs + got.n.limb_count),
                  std::vector<uint32_t>(want.n.limbs, want.n.limbs + want.n.limb_count))
            << limbs.size() << " limbs";
    }
}

// Failing the k-th allocation for every k until the call succeeds: each
// failure is BIGNUM_OUT_OF_MEMORY with nothing leaked, and every released
// block (the comb's digit block and work numbers included) was zeroed.
TEST_P(GroupCombPaths, AllocationFailure) {
    const ExpModPath& path = GetParam();
    Group group;
    ScopedTestHeap heap;
    ScopedBigNum e, x;
    std::vector<uint32_t> limbs(16);
    for (size_t l = 0; l < limbs.size(); ++l) limbs[l] = 0x01234567u * static_cast<uint32_t>(l + 3);
    ASSERT_EQ(bignum_grow(&e.n, 16), BIGNUM_OK);
    for (size_t l = 0; l < limbs.size(); ++l) e.n.limbs[l] = limbs[l];
    const long baseline = heap.live_blocks();
    long failures = 0;
    for (long k = 1; k < 100; ++k) {
        bignum_free(&x.n);
        heap.fail_at(k);
        const int32_t rc = path.exp_mod_comb(&x.n, &group.g.n, &e.n, &group.n.n, &GROUP_3072_COMB);
        heap.fail_at(0);
        if (rc == BIGNUM_OK) break;
        ++failures;
        EXPECT_EQ(rc, BIGNUM_OUT_OF_MEMORY) << "k = " << k;
        EXPECT_EQ(heap.live_blocks() - (x.n.limbs != nullptr ? 1 : 0), baseline) << "k = " << k;
    }
    EXPECT_GT(failures, 0);
    bignum_free(&x.n);
    EXPECT_EQ(heap.live_blocks(), baseline);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

// The paths above include the IFMA comb only where it runs: say so plainly
// where it does not.
TEST(GroupComb, IfmaPathTested) {
    if (const char* missing = ifma_path_missing()) GTEST_SKIP() << missing;
}

#if STATICHEX_BIGNUM_IFMA
// The processor check behind the IFMA kernels, for the processors and
// operating systems that must not get them: every bit it asks for, missing
// once. The bit positions are Intel's (SDM vol. 2A, CPUID; vol. 1, XCR0).
TEST(GroupComb, IfmaNeedsEveryFeature) {
    constexpr uint32_t osxsave = 1u << 27, avx512f = 1u << 16, ifma = 1u << 21, xcr0 = 0xE7u;
    struct Case {
        const char* name;
        uint32_t leaf1_ecx, max_leaf, leaf7_ebx, xcr0;
        bool allowed;
    };
    const Case cases[] = {
        {"everything", osxsave, 7, avx512f | ifma, xcr0, true},
        {"no OSXSAVE", 0, 7, avx512f | ifma, xcr0, false},
        {"no leaf 7", osxsave, 6, avx512f | ifma, xcr0, false},
        {"no AVX512F", osxsave, 7, ifma, xcr0, false},
        {"no IFMA", osxsave, 7, avx512f, xcr0, false},
        {"AVX state off", osxsave, 7, avx512f | ifma, xcr0 & ~4u, false},
        {"mask state off", osxsave, 7, avx512f | ifma, xcr0 & ~0x20u, false},
        {"upper ZMM halves off", osxsave, 7, avx512f | ifma, xcr0 & ~0x40u, false},
        {"ZMM16-31 off", osxsave, 7, avx512f | ifma, xcr0 & ~0x80u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bignum_ifma::features_allow_ifma(c.leaf1_ecx, c.max_leaf, c.leaf7_ebx, c.xcr0),
                  c.allowed)
            << c.name;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Paths, GroupCombPaths, ::testing::ValuesIn(exp_mod_paths()),
                         ExpModPathName{});

}  // namespace
