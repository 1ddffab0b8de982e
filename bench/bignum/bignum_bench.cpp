// SPDX-License-Identifier: MIT
// The costs that decide an SRP verifier's time: the multiply-accumulate
// kernel over 96 limbs, one Montgomery product at 96 limbs, the 64-bit
// Montgomery product and squaring at 48 digits, and 5^e mod N for
// a 512-bit e and the 3072-bit group prime (one verifier's exponentiation,
// R^2 mod N included), side by side with OpenSSL's BN_mod_exp and GMP's
// mpz_powm on the same numbers. The summary relates the exponentiation to
// the number of Montgomery products it performs and to the two libraries.
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bignum/bignum.h"
#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "support/group3072.h"

namespace {

constexpr int32_t kLimbs = 96;

// A fixed 512-bit exponent: 64 bytes of a simple generator, top bit set.
std::vector<uint8_t> exponent_bytes() {
    std::vector<uint8_t> e(64);
    uint32_t x = 0x2545F491u;
    for (uint8_t& b : e) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    e[0] |= 0x80;
    return e;
}

struct Operands {
    ScopedBigNum n, g, e;
    std::vector<uint8_t> n_bytes = bytes_of_hex(kGroup3072Hex);
    std::vector<uint8_t> e_bytes = exponent_bytes();
    Operands() {
        if (bignum_from_bytes(&n.n, n_bytes.data(), static_cast<int32_t>(n_bytes.size())) !=
                BIGNUM_OK ||
            bignum_from_bytes(&e.n, e_bytes.data(), static_cast<int32_t>(e_bytes.size())) !=
                BIGNUM_OK ||
            bignum_set_int(&g.n, 5) != BIGNUM_OK) {
            std::abort();
        }
    }
};

void BM_MulAddLimbs96(benchmark::State& state) {
    std::vector<uint32_t> s(kLimbs), d(2 * kLimbs, 0);
    uint32_t x = 12345;
    for (uint32_t& l : s) l = x = x * 1664525u + 1013904223u;
    const uint32_t b = 0xC2B2AE35u;
    for (auto _ : state) {
        bignum_mul_add_limbs(kLimbs, s.data(), d.data(), b);
        benchmark::ClobberMemory();
    }
    // Seconds per limb, shown with an SI prefix (ps).
    state.counters["time_per_limb"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kLimbs,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MontMul96(benchmark::State& state) {
    Operands ops;
    ScopedBigNum a, b, t;
    // Two values below N: N shifted right by a few bits.
    if (bignum_copy(&a.n, &ops.n.n) != BIGNUM_OK || bignum_copy(&b.n, &ops.n.n) != BIGNUM_OK ||
        bignum_grow(&a.n, kLimbs + 1) != BIGNUM_OK ||
        bignum_grow(&t.n, 2 * kLimbs + 2) != BIGNUM_OK) {
        state.SkipWithError("allocation failed");
        return;
    }
    bignum_shift_right(&a.n, 3);
    bignum_shift_right(&b.n, 7);
    const uint32_t mm = bignum_mont_setup(&ops.n.n);
    for (auto _ : state) {
        bignum_mont_mul(&a.n, &b.n, &ops.n.n, mm, &t.n);
        benchmark::ClobberMemory();
    }
}

#if STATICHEX_BIGNUM_WIDE
// The 64-bit digit kernels at the group's 48 digits, on two values below N.
struct WideOperands {
    std::vector<bignum_wide::Digit> n, a, b, scratch;
    bignum_wide::Digit mm = 0;
    WideOperands() : n(48), a(48), b(48), scratch(96) {
        Operands ops;
        for (size_t j = 0; j < n.size(); ++j) {
            n[j] = ops.n.n.limbs[2 * j] |
                   (static_cast<bignum_wide::Digit>(ops.n.n.limbs[2 * j + 1]) << 32);
            a[j] = n[j] >> 3 | n[(j + 1) % 48] << 61;
            b[j] = n[j] >> 7 | n[(j + 1) % 48] << 57;
        }
        a[47] = n[47] >> 3;
        b[47] = n[47] >> 7;
        mm = bignum_wide::mont_setup(n[0]);
    }
};

// Argument 1: the mulx/adcx/adox kernel where CPUID has it; 0: the
// portable C++ kernels.
void choose_kernel(benchmark::State& state) {
#if STATICHEX_BIGNUM_ADX
    bignum_wide::set_adx_enabled(state.range(0) != 0);
    if (state.range(0) != 0 && !bignum_wide::adx_kernel_usable())
        state.SkipWithError("no BMI2 and ADX on this processor");
#else
    if (state.range(0) != 0) state.SkipWithError("no mulx/adcx/adox kernel in this build");
#endif
}

void BM_WideMontMul48(benchmark::State& state) {
    choose_kernel(state);
    WideOperands w;
    for (auto _ : state) {
        bignum_wide::mont_mul(w.a.data(), w.a.data(), w.b.data(), w.n.data(), w.mm, 48,
                              w.scratch.data());
        benchmark::ClobberMemory();
    }
}

void BM_WideMontSqr48(benchmark::State& state) {
    choose_kernel(state);
    WideOperands w;
    for (auto _ : state) {
        bignum_wide::mont_sqr(w.a.data(), w.a.data(), w.n.data(), w.mm, 48, w.scratch.data());
        benchmark::ClobberMemory();
    }
}
#endif

void BM_ExpMod3072_Statichex(benchmark::State& state) {
#if STATICHEX_BIGNUM_ADX
    bignum_wide::set_adx_enabled(false);  // the portable kernels
#endif
    Operands ops;
    ScopedBigNum x;
    for (auto _ : state) {
        if (bignum_exp_mod(&x.n, &ops.g.n, &ops.e.n, &ops.n.n, nullptr) != BIGNUM_OK) {
            state.SkipWithError("bignum_exp_mod failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

#if STATICHEX_BIGNUM_IFMA
// The same with the IFMA kernels, where the processor has them; the other
// figures of this binary are the portable kernels'.
void BM_ExpMod3072_Statichex_Ifma(benchmark::State& state) {
    if (!bignum_ifma::usable()) {
        bignum_ifma::set_enabled(true);
        if (!bignum_ifma::usable()) {
            state.SkipWithError("no AVX-512 IFMA on this processor");
            return;
        }
    }
    BM_ExpMod3072_Statichex(state);
    bignum_ifma::set_enabled(false);
}
#endif

void BM_ExpMod3072_OpenSSL(benchmark::State& state) {
    Operands ops;
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* n = BN_bin2bn(ops.n_bytes.data(), static_cast<int>(ops.n_bytes.size()), nullptr);
    BIGNUM* e = BN_bin2bn(ops.e_bytes.data(), static_cast<int>(ops.e_bytes.size()), nullptr);
    BIGNUM* g = BN_new();
    BIGNUM* r = BN_new();
    if (ctx == nullptr || n == nullptr || e == nullptr || g == nullptr || r == nullptr ||
        BN_set_word(g, 5) != 1) {
        state.SkipWithError("libcrypto set-up failed");
    } else {
        for (auto _ : state) {
            if (BN_mod_exp(r, g, e, n, ctx) != 1) {
                state.SkipWithError("BN_mod_exp failed");
                break;
            }
            benchmark::ClobberMemory();
        }
    }
    BN_free(r);
    BN_free(g);
    BN_free(e);
    BN_free(n);
    BN_CTX_free(ctx);
}

void BM_ExpMod3072_Gmp(benchmark::State& state) {
    Operands ops;
    mpz_t n, e, g, r;
    mpz_inits(n, e, g, r, nullptr);
    mpz_import(n, ops.n_bytes.size(), 1, 1, 1, 0, ops.n_bytes.data());
    mpz_import(e, ops.e_bytes.size(), 1, 1, 1, 0, ops.e_bytes.data());
    mpz_set_ui(g, 5);
    for (auto _ : state) {
        mpz_powm(r, g, e, n);
        benchmark::ClobberMemory();
    }
    mpz_clears(n, e, g, r, nullptr);
}

BENCHMARK(BM_MulAddLimbs96);
BENCHMARK(BM_MontMul96);
#if STATICHEX_BIGNUM_WIDE
BENCHMARK(BM_WideMontMul48)->ArgName("adx")->Arg(0)->Arg(1);
BENCHMARK(BM_WideMontSqr48)->ArgName("adx")->Arg(0)->Arg(1);
#endif
BENCHMARK(BM_ExpMod3072_Statichex)->Unit(benchmark::kMicrosecond);
#if STATICHEX_BIGNUM_IFMA
BENCHMARK(BM_ExpMod3072_Statichex_Ifma)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_ExpMod3072_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpMod3072_Gmp)->Unit(benchmark::kMicrosecond);

// The Montgomery products bignum_exp_mod performs for exponent e: the base
// into Montgomery form, R mod N, the window table, w squarings and one
// product per window after the first, and the final reduction. Squarings
// are counted apart.
struct ProductCount {
    long squarings = 0;
    long products = 0;
    long total() const { return squarings + products; }
};

ProductCount montgomery_products(const BigNum& e) {
    // The fixed windows of scan_exponent over all of e's limbs, with the
    // table of 2^w entries (2^w - 3 products and one squaring) and the
    // conversions (three products) of the 64-bit ladder.
    const int64_t bits = 32 * static_cast<int64_t>(e.limb_count);
    const int32_t w = bignum_detail::window_size(bits);
    ProductCount count;
    count.squarings = bits - (bits % w == 0 ? w : bits % w) + (w > 1 ? 1 : 0);
    count.products = (bits + w - 1) / w - 1 + ((1 << w) > 3 ? (1 << w) - 3 : 0) + 3;
    return count;
}

// Prints the usual table and keeps each benchmark's mean time per iteration.
class SummaryReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Single runs, or the means of repetitions (the only rows left
            // with --benchmark_report_aggregates_only).
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !mean)) continue;
            Mean& m = seconds_[run.run_name.str()];
            m.sum += run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m.count += 1;
        }
    }
    double seconds(const std::string& name) const {
        auto it = seconds_.find(name);
        return it == seconds_.end() ? 0.0 : it->second.sum / it->second.count;
    }

   private:
    struct Mean {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Mean> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
#if STATICHEX_BIGNUM_IFMA
    bignum_ifma::set_enabled(false);  // the portable kernels, but for the _Ifma figure
#endif
#if STATICHEX_BIGNUM_ADX
    bignum_wide::set_adx_enabled(false);  // and the portable ones but where chosen
#endif
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double hz = benchmark::CPUInfo::Get().cycles_per_second;
    const double kernel = reporter.seconds("BM_MulAddLimbs96");
    const double mont = reporter.seconds("BM_MontMul96");
    const double ours = reporter.seconds("BM_ExpMod3072_Statichex");
    const double openssl = reporter.seconds("BM_ExpMod3072_OpenSSL");
    const double gmp = reporter.seconds("BM_ExpMod3072_Gmp");

    const double wide_mul = reporter.seconds("BM_WideMontMul48/adx:0");
    const double wide_sqr = reporter.seconds("BM_WideMontSqr48/adx:0");
    const double adx_mul = reporter.seconds("BM_WideMontMul48/adx:1");

    Operands ops;
    const ProductCount count = montgomery_products(ops.e.n);

    std::printf("\nsummary (CPU clock as reported: %.0f MHz)\n", hz / 1e6);
    if (kernel > 0) {
        std::printf("  bignum_mul_add_limbs, 96 limbs: %.3f ns per limb, %.2f cycles per limb\n",
                    kernel / kLimbs * 1e9, kernel / kLimbs * hz);
    }
    if (mont > 0) std::printf("  bignum_mont_mul, 96 limbs: %.2f us\n", mont * 1e6);
    if (wide_mul > 0 && wide_sqr > 0) {
        std::printf("  64-bit Montgomery product / squaring, 48 digits: %.2f / %.2f us "
                    "(%.2f cycles per digit product)\n",
                    wide_mul * 1e6, wide_sqr * 1e6, wide_mul * hz / (2 * 48 * 48));
    }
    if (adx_mul > 0) {
        std::printf("  the same with mulx/adcx/adox: %.2f us (%.2f cycles per digit product)\n",
                    adx_mul * 1e6, adx_mul * hz / (2 * 48 * 48));
    }
    if (ours > 0 && wide_mul > 0 && wide_sqr > 0) {
        const double kernels = static_cast<double>(count.squarings) * wide_sqr +
                               static_cast<double>(count.products) * wide_mul;
        std::printf("  bignum_exp_mod 3072/512: %.1f us = %.3f x (%ld squarings + %ld products)\n",
                    ours * 1e6, ours / kernels, count.squarings, count.products);
    } else if (ours > 0 && mont > 0) {
        std::printf("  bignum_exp_mod 3072/512: %.1f us = %.3f x (%ld products x one product)\n",
                    ours * 1e6, ours / (static_cast<double>(count.total()) * mont), count.total());
    }
    if (ours > 0 && openssl > 0)
        std::printf("  vs OpenSSL BN_mod_exp: %.1f us, ratio %.2f\n", openssl * 1e6,
                    ours / openssl);
    if (ours > 0 && gmp > 0)
        std::printf("  vs GMP mpz_powm: %.1f us, ratio %.2f\n", gmp * 1e6, ours / gmp);
    const double ifma = reporter.seconds("BM_ExpMod3072_Statichex_Ifma");
    if (ifma > 0 && openssl > 0 && gmp > 0) {
        std::printf("  with the IFMA kernels: %.1f us, %.2f x OpenSSL, %.2f x GMP\n", ifma * 1e6,
                    ifma / openssl, ifma / gmp);
    }
    return 0;
}
