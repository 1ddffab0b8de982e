// SPDX-License-Identifier: MIT
// GenStaticHexStr on a five-line request next to the bare exponentiation
// g^x mod N that dominates it (the library's own and GMP's), so that the
// overhead outside the exponentiation shows; one full server-side SRP-6a
// exchange; and the figures of the performance table, each timed
// interleaved with OpenSSL's BN_mod_exp (which takes its word-base routine
// for g = 5), its BN_mod_exp_mont_consttime and GMP's mpz_powm on the same
// exponents in the same loop; and a timing comparison of two classes of
// exponents (BM_TimingClasses_*).
#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/bn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bignum/bignum_internal.h"
#include "bignum/bignum_wide.h"
#include "bignum/bignum_x86.h"
#include "srp/srp.h"
#include "srp/srp_internal.h"
#include "statichex.h"

namespace {

constexpr char REQUEST[] =
    "00030000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF\nQUJDREVGR0g=\n";

constexpr int EXPONENT_COUNT = 64;

// 512-bit exponents as accept_password derives them (SHA-512 digests). The
// call draws a fresh salt, hence a fresh x, each time; cycling through many
// exponents keeps the bare figure an average over bit patterns as well.
std::vector<uint8_t> digest_exponent(int index = 0) {
    std::vector<uint8_t> x(64);
    Sha512Context hash;
    sha512_init(&hash);
    sha512_update(&hash, &index, static_cast<int32_t>(sizeof index));
    sha512_final(&hash, x.data());
    return x;
}

// The group and the exponents of the bare exponentiation, as numbers.
struct ExponentiationInputs {
    ScopedBigNum n, g, x[EXPONENT_COUNT];
    bool load() {
        bool ready = bignum_from_bytes(&n.n, GROUP_3072_MODULUS, 384) == BIGNUM_OK &&
                     bignum_from_bytes(&g.n, GROUP_3072_GENERATOR, 1) == BIGNUM_OK;
        for (int i = 0; i < EXPONENT_COUNT; ++i) {
            const std::vector<uint8_t> bytes = digest_exponent(i);
            ready = ready && bignum_from_bytes(&x[i].n, bytes.data(), 64) == BIGNUM_OK;
        }
        return ready;
    }
};

void BM_GenStaticHexStrFiveLine(benchmark::State& state) {
    std::vector<char> buffer(4096);
    for (auto _ : state) {
        std::memcpy(buffer.data(), REQUEST, sizeof REQUEST);
        const int32_t rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
        if (rc <= 0) state.SkipWithError("GenStaticHexStr failed");
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_GenStaticHexStrFiveLine)->Unit(benchmark::kMicrosecond);

// v = g^x mod N, as accept_password runs it.
void BM_BareExponentiation(benchmark::State& state) {
    ExponentiationInputs in;
    if (!in.load()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ScopedBigNum& n = in.n;
    const ScopedBigNum& g = in.g;
    const ScopedBigNum* x = in.x;
    int next = 0;
    for (auto _ : state) {
        ScopedBigNum v, cache;
        const BigNum* e = &x[next].n;
        next = (next + 1) % EXPONENT_COUNT;
        if (bignum_exp_mod_comb(&v.n, &g.n, e, &n.n, &GROUP_3072_COMB) != BIGNUM_OK) {
            state.SkipWithError("exp_mod failed");
        }
        benchmark::DoNotOptimize(v.n.limbs);
    }
}
BENCHMARK(BM_BareExponentiation)->Unit(benchmark::kMicrosecond);

void BM_BareExponentiation_Gmp(benchmark::State& state) {
    mpz_t n, g, v, x[EXPONENT_COUNT];
    mpz_inits(n, g, v, nullptr);
    mpz_import(n, 384, 1, 1, 1, 0, GROUP_3072_MODULUS);
    mpz_set_ui(g, 5);
    for (int i = 0; i < EXPONENT_COUNT; ++i) {
        const std::vector<uint8_t> bytes = digest_exponent(i);
        mpz_init(x[i]);
        mpz_import(x[i], 64, 1, 1, 1, 0, bytes.data());
    }
    int next = 0;
    for (auto _ : state) {
        mpz_powm(v, g, x[next], n);
        next = (next + 1) % EXPONENT_COUNT;
        benchmark::DoNotOptimize(v);
    }
    for (auto& e : x) mpz_clear(e);
    mpz_clears(n, g, v, nullptr);
}
BENCHMARK(BM_BareExponentiation_Gmp)->Unit(benchmark::kMicrosecond);

// The two side by side in one loop, alternating call and exponentiation, so
// that drifts of the machine's speed hit both alike: the counter
// overhead_percent is (call - exponentiation) / exponentiation.
void BM_OverheadInterleaved(benchmark::State& state) {
    ExponentiationInputs in;
    if (!in.load()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const ScopedBigNum& n = in.n;
    const ScopedBigNum& g = in.g;
    const ScopedBigNum* x = in.x;
    std::vector<char> buffer(4096);
    double call_seconds = 0, exponentiation_seconds = 0;
    int next = 0;
    for (auto _ : state) {
        std::memcpy(buffer.data(), REQUEST, sizeof REQUEST);
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
        const auto t1 = std::chrono::steady_clock::now();
        ScopedBigNum v;
        const int32_t exp_rc = bignum_exp_mod_comb(&v.n, &g.n, &x[next].n, &n.n, &GROUP_3072_COMB);
        const auto t2 = std::chrono::steady_clock::now();
        next = (next + 1) % EXPONENT_COUNT;
        if (rc <= 0 || exp_rc != BIGNUM_OK) state.SkipWithError("call failed");
        call_seconds += std::chrono::duration<double>(t1 - t0).count();
        exponentiation_seconds += std::chrono::duration<double>(t2 - t1).count();
    }
    if (exponentiation_seconds > 0) {
        state.counters["overhead_percent"] =
            100.0 * (call_seconds - exponentiation_seconds) / exponentiation_seconds;
    }
}
BENCHMARK(BM_OverheadInterleaved)->Unit(benchmark::kMicrosecond);

// One server-side exchange: make_public, compute_key, check_proof (the short
// proof H(bytes(B) | K), formed from the outputs) and make_response, on a
// context with its group and verifier prepared beforehand.
struct Exchange {
    static constexpr uint8_t identity[] = "Pair-Setup";
    static constexpr uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<uint8_t> verifier = std::vector<uint8_t>(384), a_bytes = std::vector<uint8_t>(384);

    bool load() {
        static constexpr uint8_t password[] = "123-45-678";
        SrpContext* reference = srp_context_new(&srp6a_server_method);
        ScopedBigNum a_exp, big_a;
        const std::vector<uint8_t> a_secret = digest_exponent();
        const bool ready = reference != nullptr && srp_set_identity(reference, identity, 10) == 0 &&
                           srp_set_group(reference, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR,
                                         1, salt, 16) == 0 &&
                           srp_set_password(reference, password, 10) == 0 &&
                           bignum_from_bytes(&a_exp.n, a_secret.data(), 32) == BIGNUM_OK &&
                           bignum_exp_mod(&big_a.n, &reference->generator, &a_exp.n,
                                          &reference->modulus, nullptr) == BIGNUM_OK &&
                           bignum_to_bytes(&reference->verifier, verifier.data(), 384) <= 384 &&
                           bignum_to_bytes(&big_a.n, a_bytes.data(), 384) <= 384;
        (void)srp_context_free(reference);
        return ready;
    }
    SrpContext* context() const {
        SrpContext* c = srp_context_new(&srp6a_server_method);
        if (c != nullptr && srp_set_identity(c, identity, 10) == 0 &&
            srp_set_group(c, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1, salt, 16) == 0 &&
            c->method->accept_verifier(c, verifier.data(), 384) == 0) {
            return c;
        }
        (void)srp_context_free(c);
        return nullptr;
    }
    bool run(SrpContext* c) const {
        ByteString *b_out = nullptr, *k_out = nullptr, *r_out = nullptr;
        uint8_t proof[SHA512_DIGEST_SIZE];
        bool ok = c->method->make_public(c, &b_out) == 0 &&
                  c->method->compute_key(c, &k_out, a_bytes.data(), 384) == 0;
        if (ok) {
            Sha512Context hash;
            sha512_init(&hash);
            sha512_update(&hash, b_out->data, b_out->length);
            sha512_update(&hash, k_out->data, k_out->length);
            sha512_final(&hash, proof);
        }
        ok = ok && c->method->check_proof(c, proof, SHA512_DIGEST_SIZE) == 0 &&
             c->method->make_response(c, &r_out) == 0;
        bytestring_free(b_out);
        bytestring_free(k_out);
        bytestring_free(r_out);
        return ok;
    }
};

void BM_ServerExchange(benchmark::State& state) {
    Exchange exchange;
    if (!exchange.load()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        SrpContext* c = exchange.context();
        state.ResumeTiming();
        if (c == nullptr || !exchange.run(c)) state.SkipWithError("exchange failed");
        state.PauseTiming();
        (void)srp_context_free(c);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

// The peers' exponentiations on the same numbers: OpenSSL's BN_mod_exp
// (BN_mod_exp_mont_word for a one-word base, BN_mod_exp_mont otherwise) and
// GMP's mpz_powm, each result checked against the library's.
struct Peers {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *bn_n = BN_new(), *bn_base = BN_new(), *bn_e = BN_new(), *bn_r = BN_new();
    mpz_t z_n, z_base, z_e, z_r;
    Peers() {
        mpz_inits(z_n, z_base, z_e, z_r, nullptr);
        mpz_import(z_n, 384, 1, 1, 1, 0, GROUP_3072_MODULUS);
        BN_bin2bn(GROUP_3072_MODULUS, 384, bn_n);
    }
    ~Peers() {
        mpz_clears(z_n, z_base, z_e, z_r, nullptr);
        BN_free(bn_n);
        BN_free(bn_base);
        BN_free(bn_e);
        BN_free(bn_r);
        BN_CTX_free(ctx);
    }
    Peers(const Peers&) = delete;
    Peers& operator=(const Peers&) = delete;
    bool ready() const {
        return ctx != nullptr && bn_n != nullptr && bn_base != nullptr && bn_e != nullptr &&
               bn_r != nullptr;
    }

    // base^e mod N by each peer, from big-endian bytes.
    bool openssl(const std::vector<uint8_t>& base, const std::vector<uint8_t>& e) {
        return BN_bin2bn(base.data(), static_cast<int>(base.size()), bn_base) != nullptr &&
               BN_bin2bn(e.data(), static_cast<int>(e.size()), bn_e) != nullptr &&
               BN_mod_exp(bn_r, bn_base, bn_e, bn_n, ctx) == 1;
    }
    // OpenSSL's constant-time exponentiation, which its own key exchanges
    // use for secret exponents.
    bool openssl_consttime(const std::vector<uint8_t>& base, const std::vector<uint8_t>& e) {
        return BN_bin2bn(base.data(), static_cast<int>(base.size()), bn_base) != nullptr &&
               BN_bin2bn(e.data(), static_cast<int>(e.size()), bn_e) != nullptr &&
               BN_mod_exp_mont_consttime(bn_r, bn_base, bn_e, bn_n, ctx, nullptr) == 1;
    }
    void gmp(const std::vector<uint8_t>& base, const std::vector<uint8_t>& e) {
        mpz_import(z_base, base.size(), 1, 1, 1, 0, base.data());
        mpz_import(z_e, e.size(), 1, 1, 1, 0, e.data());
        mpz_powm(z_r, z_base, z_e, z_n);
    }
};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The kernels of a comparison: argument 0 forces the portable C++
// Montgomery kernels (the table selections in the processor's vector
// registers, AVX2 where it has them), 1 the mulx/adcx/adox kernel where
// CPUID has it but not IFMA, 2 leaves the choice to the processor (IFMA
// where it has it), 3 is 0 with the selections in portable C++ as well. The
// label names them.
void choose_path(benchmark::State& state) {
    const int64_t path = state.range(0);
#if STATICHEX_BIGNUM_IFMA
    bignum_ifma::set_enabled(path == 2);
#endif
#if STATICHEX_BIGNUM_ADX
    bignum_wide::set_adx_enabled(path == 1 || path == 2);
#endif
#if STATICHEX_BIGNUM_X86_SIMD
    bignum_x86::set_wide_selection_kernel(path == 3 ? static_cast<int>(bignum_x86::Kernel::portable)
                                                    : 0);
#endif
    state.SetLabel(bignum_detail::exp_mod_path_name());
}

// Counters of an interleaved comparison: the mean of each side in
// microseconds and the library's time as a multiple of each peer's
// (x_openssl_ct: OpenSSL's BN_mod_exp_mont_consttime).
void report_versus(benchmark::State& state, double ours, double openssl, double gmp,
                   double openssl_ct) {
    const auto n = static_cast<double>(state.iterations());
    state.counters["us"] = ours / n * 1e6;
    state.counters["openssl_us"] = openssl / n * 1e6;
    state.counters["gmp_us"] = gmp / n * 1e6;
    state.counters["openssl_ct_us"] = openssl_ct / n * 1e6;
    state.counters["x_openssl"] = openssl > 0 ? ours / openssl : 0;
    state.counters["x_gmp"] = ours / gmp;
    state.counters["x_openssl_ct"] = ours / openssl_ct;
}

// The five-line call and the verifier's exponentiation g^x mod N (the
// comb), each beside both peers' 5^x mod N for 512-bit x, in one loop.
void versus_peers(benchmark::State& state, bool whole_call) {
    choose_path(state);
    ExponentiationInputs in;
    Peers peers;
    if (!in.load() || !peers.ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::vector<uint8_t> five = {5};
    std::vector<char> buffer(4096);
    double ours = 0, openssl = 0, gmp = 0, openssl_ct = 0;
    int next = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> e = digest_exponent(next);
        Clock::time_point t = Clock::now();
        if (whole_call) {
            std::memcpy(buffer.data(), REQUEST, sizeof REQUEST);
            if (GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size())) <= 0) {
                state.SkipWithError("GenStaticHexStr failed");
            }
        } else {
            ScopedBigNum v;
            if (bignum_exp_mod_comb(&v.n, &in.g.n, &in.x[next].n, &in.n.n, &GROUP_3072_COMB) !=
                BIGNUM_OK) {
                state.SkipWithError("exponentiation failed");
            }
            benchmark::DoNotOptimize(v.n.limbs);
        }
        ours += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl(five, e)) state.SkipWithError("BN_mod_exp failed");
        openssl += seconds_since(t);
        t = Clock::now();
        peers.gmp(five, e);
        gmp += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl_consttime(five, e)) state.SkipWithError("BN_mod_exp failed");
        openssl_ct += seconds_since(t);
        next = (next + 1) % EXPONENT_COUNT;
    }
    report_versus(state, ours, openssl, gmp, openssl_ct);
}

void BM_Versus_FiveLineCall(benchmark::State& state) { versus_peers(state, true); }
void BM_Versus_VerifierExponentiation(benchmark::State& state) { versus_peers(state, false); }

// One server-side exchange beside the peers' three exponentiations of one
// (g^b with a 384-bit b, v^u with a 512-bit u, and (A v^u)^b), which are
// nearly all of its cost.
void BM_Versus_ServerExchange(benchmark::State& state) {
    choose_path(state);
    Exchange exchange;
    Peers peers;
    if (!exchange.load() || !peers.ready()) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::vector<uint8_t> five = {5};
    std::vector<uint8_t> b = digest_exponent(1);
    b.resize(48);
    const std::vector<uint8_t> u = digest_exponent(2);
    const std::vector<uint8_t> base = exchange.a_bytes;  // a 3072-bit base, as A * v^u mod N is
    double ours = 0, openssl = 0, gmp = 0, openssl_ct = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SrpContext* c = exchange.context();
        state.ResumeTiming();
        Clock::time_point t = Clock::now();
        if (c == nullptr || !exchange.run(c)) state.SkipWithError("exchange failed");
        ours += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl(five, b) || !peers.openssl(exchange.verifier, u) ||
            !peers.openssl(base, b)) {
            state.SkipWithError("BN_mod_exp failed");
        }
        openssl += seconds_since(t);
        t = Clock::now();
        peers.gmp(five, b);
        peers.gmp(exchange.verifier, u);
        peers.gmp(base, b);
        gmp += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl_consttime(five, b) || !peers.openssl_consttime(exchange.verifier, u) ||
            !peers.openssl_consttime(base, b)) {
            state.SkipWithError("BN_mod_exp_mont_consttime failed");
        }
        openssl_ct += seconds_since(t);
        state.PauseTiming();
        (void)srp_context_free(c);
        state.ResumeTiming();
    }
    report_versus(state, ours, openssl, gmp, openssl_ct);
}

// The key exchange's general exponentiation, (A v^u)^b: a 3072-bit base and
// a secret 384-bit exponent, beside OpenSSL's constant-time exponentiation
// (and its BN_mod_exp and GMP's mpz_powm, neither constant time) on the
// same numbers, cycling through 64 exponents.
void BM_Versus_KeyExchangeExponentiation(benchmark::State& state) {
    choose_path(state);
    Exchange exchange;
    Peers peers;
    ScopedBigNum n, base;
    if (!exchange.load() || !peers.ready() ||
        bignum_from_bytes(&n.n, GROUP_3072_MODULUS, 384) != BIGNUM_OK ||
        bignum_from_bytes(&base.n, exchange.a_bytes.data(), 384) != BIGNUM_OK) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::vector<std::vector<uint8_t>> b(EXPONENT_COUNT);
    std::vector<ScopedBigNum> bn(EXPONENT_COUNT);
    for (int i = 0; i < EXPONENT_COUNT; ++i) {
        b[i] = digest_exponent(100 + i);
        b[i].resize(48);
        if (bignum_from_bytes_fixed(&bn[i].n, b[i].data(), 48) != BIGNUM_OK)
            state.SkipWithError("set-up failed");
    }
    double ours = 0, openssl = 0, gmp = 0, openssl_ct = 0;
    int next = 0;
    for (auto _ : state) {
        Clock::time_point t = Clock::now();
        ScopedBigNum r;
        if (bignum_exp_mod(&r.n, &base.n, &bn[next].n, &n.n, nullptr) != BIGNUM_OK)
            state.SkipWithError("exponentiation failed");
        benchmark::DoNotOptimize(r.n.limbs);
        ours += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl(exchange.a_bytes, b[next])) state.SkipWithError("BN_mod_exp failed");
        openssl += seconds_since(t);
        t = Clock::now();
        peers.gmp(exchange.a_bytes, b[next]);
        gmp += seconds_since(t);
        t = Clock::now();
        if (!peers.openssl_consttime(exchange.a_bytes, b[next]))
            state.SkipWithError("BN_mod_exp_mont_consttime failed");
        openssl_ct += seconds_since(t);
        next = (next + 1) % EXPONENT_COUNT;
    }
    report_versus(state, ours, openssl, gmp, openssl_ct);
}

BENCHMARK(BM_Versus_FiveLineCall)
    ->ArgName("kernels")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Versus_VerifierExponentiation)
    ->ArgName("kernels")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Versus_ServerExchange)
    ->ArgName("kernels")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Versus_KeyExchangeExponentiation)
    ->ArgName("kernels")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMicrosecond);

// A timing comparison of two classes of exponents in the manner of dudect:
// class 0 one fixed exponent (argument 1: 1; 2: all ones; 3: the top bit
// alone), class 1 fresh random ones, drawn in random order, each call
// timed alone; Welch's t of the two classes' times is the counter t (|t|
// beyond about 5 says the classes differ). For the comb (g^x, x of 16
// limbs) and for the general method (a 3072-bit base, b of 12 limbs).
void timing_classes(benchmark::State& state, bool comb) {
    choose_path(state);
    Exchange exchange;
    ScopedBigNum n, base, fixed, random_e, r;
    const size_t limbs = comb ? 16 : 12;
    if (!exchange.load() || bignum_from_bytes(&n.n, GROUP_3072_MODULUS, 384) != BIGNUM_OK ||
        bignum_from_bytes(&base.n, comb ? GROUP_3072_GENERATOR : exchange.a_bytes.data(),
                          comb ? 1 : 384) != BIGNUM_OK ||
        bignum_grow(&fixed.n, static_cast<int32_t>(limbs)) != BIGNUM_OK ||
        bignum_grow(&random_e.n, static_cast<int32_t>(limbs)) != BIGNUM_OK) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (size_t l = 0; l < limbs; ++l) {
        fixed.n.limbs[l] = state.range(1) == 2 ? 0xFFFFFFFFu : 0;
    }
    if (state.range(1) == 1) fixed.n.limbs[0] = 1;
    if (state.range(1) == 3) fixed.n.limbs[limbs - 1] = 0x80000000u;
    uint64_t seed = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    double sum[2] = {0, 0}, sum2[2] = {0, 0};
    double count[2] = {0, 0};
    for (auto _ : state) {
        const int c = static_cast<int>(next() & 1);
        for (size_t l = 0; l < limbs; ++l) random_e.n.limbs[l] = static_cast<uint32_t>(next());
        const BigNum* e = c == 0 ? &fixed.n : &random_e.n;
        const Clock::time_point t = Clock::now();
        const int32_t rc = comb ? bignum_exp_mod_comb(&r.n, &base.n, e, &n.n, &GROUP_3072_COMB)
                                : bignum_exp_mod(&r.n, &base.n, e, &n.n, nullptr);
        const double dt = seconds_since(t) * 1e6;
        if (rc != BIGNUM_OK) state.SkipWithError("exponentiation failed");
        sum[c] += dt;
        sum2[c] += dt * dt;
        count[c] += 1;
    }
    if (count[0] < 2 || count[1] < 2) return;
    double mean[2], var[2];
    for (int c = 0; c < 2; ++c) {
        mean[c] = sum[c] / count[c];
        var[c] = (sum2[c] - count[c] * mean[c] * mean[c]) / (count[c] - 1);
    }
    state.counters["t"] = (mean[0] - mean[1]) / std::sqrt(var[0] / count[0] + var[1] / count[1]);
    state.counters["fixed_us"] = mean[0];
    state.counters["random_us"] = mean[1];
    state.counters["diff_percent"] = (mean[0] - mean[1]) / mean[1] * 100;
}
void BM_TimingClasses_Comb(benchmark::State& state) { timing_classes(state, true); }
void BM_TimingClasses_General(benchmark::State& state) { timing_classes(state, false); }
BENCHMARK(BM_TimingClasses_Comb)
    ->ArgNames({"kernels", "fixed"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3}})
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TimingClasses_General)
    ->ArgNames({"kernels", "fixed"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 3}})
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// Keeps the mean real time per iteration of each benchmark.
class OverheadReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            Mean& mean = times_[run.run_name.str()];
            mean.sum += run.GetAdjustedRealTime();
            mean.count += 1;
            if (auto it = run.counters.find("x_openssl"); it != run.counters.end()) {
                Versus& v = versus_[run.run_name.str()];
                v.ours += run.counters.at("us").value;
                v.openssl += run.counters.at("openssl_us").value;
                v.gmp += run.counters.at("gmp_us").value;
                v.openssl_ct += run.counters.at("openssl_ct_us").value;
                v.count += 1;
                v.label = run.report_label;
            }
            if (auto it = run.counters.find("overhead_percent"); it != run.counters.end()) {
                overhead_.sum += it->second.value;
                overhead_.count += 1;
            }
        }
    }
    double overhead_percent() const {
        return overhead_.count == 0 ? 0 : overhead_.sum / overhead_.count;
    }
    bool has_overhead() const { return overhead_.count > 0; }
    double time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() || it->second.count == 0 ? 0 : it->second.sum / it->second.count;
    }

    // Means over the runs (repetitions) of each interleaved comparison.
    struct Versus {
        double ours = 0, openssl = 0, gmp = 0, openssl_ct = 0;
        int count = 0;
        std::string label;
    };
    const std::map<std::string, Versus>& versus() const { return versus_; }

   private:
    struct Mean {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Mean> times_;
    Mean overhead_;
    std::map<std::string, Versus> versus_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    OverheadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const double call = reporter.time("BM_GenStaticHexStrFiveLine");
    const double exponentiation = reporter.time("BM_BareExponentiation");
    if (call > 0 && exponentiation > 0) {
        std::printf("\nGenStaticHexStr five-line: %.1f us per call; bare g^x mod N: %.1f us\n",
                    call, exponentiation);
    }
    if (reporter.has_overhead()) {
        std::printf("overhead outside the exponentiation, interleaved: %.2f%% (goal: below 5%%)\n",
                    reporter.overhead_percent());
    }
    if (!reporter.versus().empty()) {
        std::printf("\nbeside the peers, interleaved:\n");
        for (const auto& [name, v] : reporter.versus()) {
            std::printf("  %-42s %8.1f us   %.3f x OpenSSL BN_mod_exp (%.1f us)   %.3f x "
                        "BN_mod_exp_mont_consttime (%.1f us)   %.3f x GMP mpz_powm (%.1f us)   "
                        "[%s]\n",
                        name.c_str(), v.ours / v.count, v.ours / v.openssl, v.openssl / v.count,
                        v.ours / v.openssl_ct, v.openssl_ct / v.count, v.ours / v.gmp,
                        v.gmp / v.count, v.label.c_str());
        }
    }
    return 0;
}
