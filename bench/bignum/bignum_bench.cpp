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

void BM_WideMontMul48(benchmark::State& state) {
    WideOperands w;
    for (auto _ : state) {
        bignum_wide::mont_mul(w.a.data(), w.a.data(), w.b.data(), w.n.data(), w.mm, 48,
                              w.scratch.data());
        benchmark::ClobberMemory();
    }
}

void BM_WideMontSqr48(benchmark::State& state) {
    WideOperands w;
    for (auto _ : state) {
        bignum_wide::mont_sqr(w.a.data(), w.a.data(), w.n.data(), w.mm, 48, w.scratch.data());
        benchmark::ClobberMemory();
    }
}
#endif

void BM_ExpMod3072_Statichex(benchmark::State& state) {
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
BENCHMARK(BM_WideMontMul48);
BENCHMARK(BM_WideMontSqr48);
#endif
BENCHMARK(BM_ExpMod3072_Statichex)->Unit(benchmark::kMicrosecond);
#if STATICHEX_BIGNUM_IFMA
BENCHMARK(BM_ExpMod3072_Statichex_Ifma)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_ExpMod3072_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpMod3072_Gmp)->Unit(benchmark::kMicrosecond);

// The Montgomery products bignum_exp_mod performs for exponent e, counted by
// the same scan: the base into Montgomery form, R mod N, the window table,
// one squaring per zero bit between windows, w squarings and one product per
// window, a cut-short window bit by bit, and the final reduction. Squarings
// (of X, and of the first table entry) are counted apart.
struct ProductCount {
    long squarings = 0;
    long products = 3;
    long total() const { return squarings + products; }
};

ProductCount montgomery_products(const BigNum& e) {
    const int32_t bits = bignum_bit_length(&e);
    const int32_t w = bits >= 672 ? 6 : bits >= 240 ? 5 : bits >= 80 ? 4 : bits >= 24 ? 3 : 1;
    ProductCount count;
    if (w > 1) {
        count.squarings += w - 1;
        count.products += (1 << (w - 1)) - 1;
    }
    int state = 0;
    int32_t c = 0;
    uint32_t v = 0;
    for (int32_t limb = e.limb_count - 1; limb >= 0; --limb) {
        for (int32_t bit = 31; bit >= 0; --bit) {
            const uint32_t eb = (e.limbs[limb] >> bit) & 1u;
            if (eb == 0 && state == 0) continue;
            if (eb == 0 && state == 1) {
                ++count.squarings;
                continue;
            }
            state = 2;
            v |= eb << (w - ++c);
            if (c == w) {
                count.squarings += w;
                count.products += 1;
                state = 1;
                c = 0;
                v = 0;
            }
        }
    }
    for (int32_t k = 0; k < c; ++k) {
        ++count.squarings;
        v <<= 1;
        if ((v & (1u << w)) != 0) ++count.products;
    }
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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double hz = benchmark::CPUInfo::Get().cycles_per_second;
    const double kernel = reporter.seconds("BM_MulAddLimbs96");
    const double mont = reporter.seconds("BM_MontMul96");
    const double ours = reporter.seconds("BM_ExpMod3072_Statichex");
    const double openssl = reporter.seconds("BM_ExpMod3072_OpenSSL");
    const double gmp = reporter.seconds("BM_ExpMod3072_Gmp");

    const double wide_mul = reporter.seconds("BM_WideMontMul48");
    const double wide_sqr = reporter.seconds("BM_WideMontSqr48");

    Operands ops;
    const ProductCount count = montgomery_products(ops.e.n);

    std::printf("\nsummary (CPU clock as reported: %.0f MHz)\n", hz / 1e6);
    if (kernel > 0) {
        std::printf("  bignum_mul_add_limbs, 96 limbs: %.3f ns per limb, %.2f cycles per limb\n",
                    kernel / kLimbs * 1e9, kernel / kLimbs * hz);
    }
    if (mont > 0) std::printf("  bignum_mont_mul, 96 limbs: %.2f us\n", mont * 1e6);
    if (wide_mul > 0 && wide_sqr > 0) {
        std::printf("  64-bit Montgomery product / squaring, 48 digits: %.2f / %.2f us\n",
                    wide_mul * 1e6, wide_sqr * 1e6);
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
