// SPDX-License-Identifier: MIT
// The 32-bit path's Montgomery kernels side by side: the portable C++ loop,
// SSE2 and AVX2 (where the processor has them), each timed on the group's
// 3072-bit product and on the comb's g^x for a 512-bit x (the five-line
// call's exponentiation), in rounds that take the kernels in turn; medians
// of 7 rounds. Built in the cross builds too, so that it runs under Wine
// for the x86 DLL's code (docs/performance.md).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_x86.h"
#include "srp/srp_internal.h"

#if STATICHEX_BIGNUM_X86_SIMD

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const BigNumComb& comb = GROUP_3072_COMB;
    const int32_t limbs = 2 * comb.digits;
    ScopedBigNum n, g, e, x, a, b, t;
    if (bignum_grow(&n.n, limbs) != BIGNUM_OK || bignum_set_int(&g.n, comb.base) != BIGNUM_OK ||
        bignum_grow(&e.n, 16) != BIGNUM_OK || bignum_grow(&a.n, limbs + 1) != BIGNUM_OK ||
        bignum_grow(&b.n, limbs) != BIGNUM_OK ||
        bignum_grow(&t.n, bignum_detail::mont_mul_scratch_limbs(limbs)) != BIGNUM_OK) {
        std::fprintf(stderr, "x86_kernel_rate: out of memory\n");
        return 1;
    }
    for (int32_t l = 0; l < limbs; ++l)
        n.n.limbs[l] = static_cast<uint32_t>(comb.modulus[l / 2] >> (32 * (l % 2)));
    uint32_t seed = 12345;
    for (int32_t l = 0; l < 16; ++l) e.n.limbs[l] = seed = seed * 1664525u + 1013904223u;
    for (int32_t l = 0; l < limbs; ++l) {
        a.n.limbs[l] = seed = seed * 1664525u + 1013904223u;
        b.n.limbs[l] = seed = seed * 1664525u + 1013904223u;
    }
    a.n.limbs[limbs - 1] >>= 1;
    b.n.limbs[limbs - 1] >>= 1;
    const uint32_t mm = bignum_mont_setup(&n.n);

    using bignum_x86::Kernel;
    std::vector<Kernel> kernels{Kernel::portable};
    if (bignum_x86::best_kernel() >= Kernel::sse2) kernels.push_back(Kernel::sse2);
    if (bignum_x86::best_kernel() >= Kernel::avx2) kernels.push_back(Kernel::avx2);
    const char* names[] = {"", "portable", "SSE2", "AVX2"};

    constexpr int kProducts = 2000, kPowers = 40, kRounds = 7;
    std::vector<std::vector<double>> product_us(4), power_us(4);
    for (int r = 0; r < kRounds; ++r) {
        for (Kernel k : kernels) {
            bignum_x86::set_kernel(static_cast<int>(k));
            auto start = Clock::now();
            for (int i = 0; i < kProducts; ++i) bignum_mont_mul(&a.n, &b.n, &n.n, mm, &t.n);
            std::chrono::duration<double, std::micro> spent = Clock::now() - start;
            product_us[static_cast<int>(k)].push_back(spent.count() / kProducts);
            start = Clock::now();
            for (int i = 0; i < kPowers; ++i) {
                if (bignum_detail::exp_mod_comb_narrow(&x.n, &g.n, &e.n, &n.n, &comb) !=
                    BIGNUM_OK) {
                    std::fprintf(stderr, "x86_kernel_rate: exponentiation failed\n");
                    return 1;
                }
            }
            spent = Clock::now() - start;
            power_us[static_cast<int>(k)].push_back(spent.count() / kPowers);
        }
    }
    bignum_x86::set_kernel(0);
    const double base_product = median(product_us[1]), base_power = median(power_us[1]);
    for (Kernel k : kernels) {
        const double p = median(product_us[static_cast<int>(k)]);
        const double q = median(power_us[static_cast<int>(k)]);
        std::printf(
            "%-8s 3072-bit product %7.2f us (%.2f x portable), comb g^x %8.1f us (%.2f x)\n",
            names[static_cast<int>(k)], p, p / base_product, q, q / base_power);
    }
    std::printf("default kernel here: %s\n", names[static_cast<int>(bignum_x86::current_kernel())]);
    return 0;
}

#else

int main() {
    std::printf("x86_kernel_rate: this build has no x86 vector kernels\n");
    return 0;
}

#endif
