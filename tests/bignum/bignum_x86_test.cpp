// SPDX-License-Identifier: MIT
// The 32-bit path's x86 vector kernels against its portable loop, product by
// product, on random and edge operands at every kind of size they take (the
// exponentiations through them meet GMP and known answers in the path-wise
// suites). Built everywhere, so it runs under Wine for the x86 DLL too.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_x86.h"
#include "bignum_exp_mod_paths.h"
#include "bignum_test_support.h"

#if STATICHEX_BIGNUM_X86_SIMD

namespace {

using bignum_x86::Kernel;
using Limbs = std::vector<uint32_t>;

std::vector<Kernel> vector_kernels() {
    std::vector<Kernel> k;
    if (bignum_x86::best_kernel() >= Kernel::sse2) k.push_back(Kernel::sse2);
    if (bignum_x86::best_kernel() >= Kernel::avx2) k.push_back(Kernel::avx2);
    return k;
}

// Moduli of nl limbs: random odd with the top bit set, just below 2^(32 nl)
// (W often above N: the subtraction taken), just above 2^(32 nl - 1) (W
// rarely above), and all ones.
std::vector<Limbs> moduli(int32_t nl, std::mt19937& rng) {
    Limbs random(nl), high(nl, 0xFFFFFFFFu), low(nl, 0), ones(nl, 0xFFFFFFFFu);
    for (auto& l : random) l = rng();
    random[0] |= 1;
    random.back() |= 0x80000000u;
    high[0] = 0xFFFFFF2Fu;
    low[0] = 1;
    low.back() = 0x80000000u;
    return {random, high, low, ones};
}

// Operands below n: 0, 1, n - 1, n - 2^(32 nl - 8) style values with long
// runs of ones and zeros, and random ones (reduced by clearing the top bit
// below n's).
std::vector<Limbs> operands(const Limbs& n, std::mt19937& rng) {
    const size_t nl = n.size();
    Limbs zero(nl, 0), one(nl, 0), n1 = n, runs(nl, 0);
    one[0] = 1;
    n1[0] -= 1;
    for (size_t l = 0; l < nl; ++l) runs[l] = (l % 3 == 0) ? 0xFFFFFFFFu : 0u;
    runs.back() = n.back() >> 1;
    std::vector<Limbs> v = {zero, one, n1, runs};
    for (int r = 0; r < 6; ++r) {
        Limbs x(nl);
        for (auto& l : x) l = rng();
        x.back() = n.back() >> 1 & x.back();
        v.push_back(x);
    }
    return v;
}

// a * b by the kernel and by the portable loop, from the same starting
// limbs, with the scratch the kernel needs.
void expect_same_product(Kernel kernel, const Limbs& a_limbs, const Limbs& b_limbs,
                         const Limbs& n_limbs, bool square) {
    const auto nl = static_cast<int32_t>(n_limbs.size());
    ScopedBigNum n, a, b, t, ref, ref_t;
    set_limbs(&n.n, n_limbs);
    Limbs a_room = a_limbs;
    a_room.push_back(0xA5A5A5A5u);  // limb nl is written, never read
    set_limbs(&a.n, a_room);
    set_limbs(&ref.n, a_room);
    set_limbs(&b.n, b_limbs);
    ASSERT_EQ(bignum_grow(&t.n, bignum_x86::scratch_limbs(nl)), BIGNUM_OK);
    ASSERT_EQ(bignum_grow(&ref_t.n, 2 * nl + 2), BIGNUM_OK);
    const uint32_t mm = bignum_mont_setup(&n.n);
    ASSERT_TRUE(bignum_x86::mont_mul(kernel, &a.n, square ? &a.n : &b.n, &n.n, mm, &t.n));
    bignum_x86::mont_mul_portable(&ref.n, square ? &ref.n : &b.n, &n.n, mm, &ref_t.n);
    EXPECT_EQ(limbs_of(a.n), limbs_of(ref.n))
        << "kernel " << static_cast<int>(kernel) << ", " << nl << " limbs, b of " << b_limbs.size()
        << (square ? ", squared" : "");
}

TEST(BigNumX86Kernels, MatchThePortableLoop) {
    if (vector_kernels().empty()) GTEST_SKIP() << "no SSE2 on this processor";
    std::mt19937 rng(20270102);
    for (Kernel kernel : vector_kernels()) {
        for (int32_t nl : {3, 6, 9, 48, 96}) {
            for (const Limbs& n : moduli(nl, rng)) {
                const std::vector<Limbs> ops = operands(n, rng);
                for (size_t i = 0; i < ops.size(); ++i) {
                    expect_same_product(kernel, ops[i], ops[(i * 7 + 3) % ops.size()], n, false);
                    expect_same_product(kernel, ops[i], ops[i], n, true);
                    // b of fewer limbs than n (the reduction's b = 1 among
                    // them), and of more, whose extra limbs are not read.
                    expect_same_product(kernel, ops[i], Limbs{ops[i][0] | 1u}, n, false);
                    Limbs longer = ops[(i + 1) % ops.size()];
                    longer.push_back(0xDEADBEEFu);
                    expect_same_product(kernel, ops[i], longer, n, false);
                }
            }
        }
    }
}

// Where the kernel does not apply, or t is short, it does nothing and says so.
TEST(BigNumX86Kernels, DeclineWhatTheyDoNotTake) {
    std::mt19937 rng(7);
    for (int32_t nl : {1, 2, 4, 97, 99}) {
        EXPECT_FALSE(bignum_x86::applies(nl)) << nl;
        EXPECT_EQ(bignum_x86::scratch_limbs(nl), 2 * nl + 2) << nl;
    }
    const Limbs n = moduli(96, rng)[0];
    ScopedBigNum nn, a, t;
    set_limbs(&nn.n, n);
    Limbs a_room(97, 0);
    a_room[0] = 5;
    set_limbs(&a.n, a_room);
    const uint32_t mm = bignum_mont_setup(&nn.n);
    ASSERT_EQ(bignum_grow(&t.n, bignum_x86::scratch_limbs(96) - 1), BIGNUM_OK);
    for (Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2})
        EXPECT_FALSE(bignum_x86::mont_mul(kernel, &a.n, &a.n, &nn.n, mm, &t.n));
    EXPECT_EQ(limbs_of(a.n), a_room) << "a declined product changes nothing";
}

TEST(BigNumX86Kernels, ChoiceFromCpuid) {
    constexpr uint32_t osxsave = 1u << 27, avx = 1u << 28, sse2 = 1u << 26, avx2 = 1u << 5;
    struct Case {
        uint32_t ecx, edx, max_leaf, leaf7_ebx, xcr0;
        Kernel expected;
    } cases[] = {
        {osxsave | avx, sse2, 7, avx2, 0x7, Kernel::avx2},
        {osxsave | avx, sse2, 7, avx2, 0x3, Kernel::sse2},  // the OS keeps no YMM state
        {avx, sse2, 7, avx2, 0x7, Kernel::sse2},            // no OSXSAVE
        {osxsave, sse2, 7, avx2, 0x7, Kernel::sse2},        // no AVX
        {osxsave | avx, sse2, 6, avx2, 0x7, Kernel::sse2},  // no leaf 7
        {osxsave | avx, sse2, 7, 0, 0x7, Kernel::sse2},     // no AVX2
        {0, 0, 1, 0, 0, Kernel::portable},                  // no SSE2
        {osxsave | avx, 0, 7, avx2, 0x7, Kernel::avx2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bignum_x86::kernel_for_features(c.ecx, c.edx, c.max_leaf, c.leaf7_ebx, c.xcr0),
                  c.expected)
            << std::hex << c.ecx << " " << c.edx << " " << c.leaf7_ebx << " " << c.xcr0;
    }
}

// The 32-bit x86 build runs its best kernel by default; x86_64 builds keep
// the portable loop, which their 64-bit ladder makes a reference only.
TEST(BigNumX86Kernels, DefaultChoice) {
    bignum_x86::set_kernel(0);
#if defined(__i386__)
    EXPECT_EQ(bignum_x86::current_kernel(), bignum_x86::best_kernel());
#else
    EXPECT_EQ(bignum_x86::current_kernel(), Kernel::portable);
#endif
}

TEST(BigNumX86Kernels, SelectionMatchesThePortableOne) {
    std::mt19937 rng(11);
    for (size_t digits : {1u, 5u, 16u, 17u, 48u}) {
        const uint32_t count = 64;
        const size_t stride = digits + 3;
        std::vector<uint64_t> table(count * stride);
        for (auto& d : table) d = (static_cast<uint64_t>(rng()) << 32) | rng();
        for (int k : {1, 2, 3}) {
            if (static_cast<Kernel>(k) > bignum_x86::best_kernel()) continue;
            bignum_x86::set_kernel(k);
            for (uint32_t index : {0u, 1u, 37u, 63u}) {
                std::vector<uint64_t> got(digits, 1), want(digits, 2);
                bignum_x86::select_entry(got.data(), table.data(), count, stride, digits, index);
                bignum_detail::select_entry(want.data(), table.data(), count, stride, digits,
                                            index);
                EXPECT_EQ(got, want)
                    << "kernel " << k << ", " << digits << " digits, entry " << index;
            }
        }
        bignum_x86::set_kernel(0);
    }
}

TEST(BigNumX86Kernels, SaysWhichKernelsRan) {
    if (const char* missing = x86_kernel_missing()) GTEST_SKIP() << missing;
}

}  // namespace

#endif
