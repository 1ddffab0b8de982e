// GenStaticHexStr on a five-line request next to the bare exponentiation
// g^x mod N that dominates it (the library's own and GMP's), so that the
// overhead outside the exponentiation shows; and one full server-side
// SRP-6a exchange.
#include <benchmark/benchmark.h>
#include <gmp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "srp/srp.h"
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

// v = g^x mod N with a fresh R-squared cache, as accept_password runs it.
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
        if (bignum_exp_mod(&v.n, &g.n, e, &n.n, &cache.n) != BIGNUM_OK) {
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
        ScopedBigNum v, cache;
        const int32_t exp_rc = bignum_exp_mod(&v.n, &g.n, &x[next].n, &n.n, &cache.n);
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
// proof H(bytes(B) | K), formed from the outputs) and make_response. The
// context with its group and verifier is prepared outside the timing.
void BM_ServerExchange(benchmark::State& state) {
    static constexpr uint8_t identity[] = "Pair-Setup";
    static constexpr uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static constexpr uint8_t password[] = "123-45-678";
    SrpContext* reference = srp_context_new(&srp6a_server_method);
    std::vector<uint8_t> verifier(384), a_bytes(384);
    ScopedBigNum a_exp, big_a, cache;
    const std::vector<uint8_t> a_secret = digest_exponent();
    if (reference == nullptr || srp_set_identity(reference, identity, 10) != 0 ||
        srp_set_group(reference, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1, salt, 16) != 0 ||
        srp_set_password(reference, password, 10) != 0 ||
        bignum_from_bytes(&a_exp.n, a_secret.data(), 32) != BIGNUM_OK ||
        bignum_exp_mod(&big_a.n, &reference->generator, &a_exp.n, &reference->modulus, &cache.n) !=
            BIGNUM_OK) {
        state.SkipWithError("set-up failed");
        (void)srp_context_free(reference);
        return;
    }
    (void)bignum_to_bytes(&reference->verifier, verifier.data(), 384);
    (void)bignum_to_bytes(&big_a.n, a_bytes.data(), 384);
    (void)srp_context_free(reference);

    for (auto _ : state) {
        state.PauseTiming();
        SrpContext* c = srp_context_new(&srp6a_server_method);
        bool ready = c != nullptr && srp_set_identity(c, identity, 10) == 0 &&
                     srp_set_group(c, GROUP_3072_MODULUS, 384, GROUP_3072_GENERATOR, 1, salt, 16) == 0 &&
                     c->method->accept_verifier(c, verifier.data(), 384) == 0;
        ByteString *b_out = nullptr, *k_out = nullptr, *r_out = nullptr;
        state.ResumeTiming();

        uint8_t proof[SHA512_DIGEST_SIZE];
        ready = ready && c->method->make_public(c, &b_out) == 0 &&
                c->method->compute_key(c, &k_out, a_bytes.data(), 384) == 0;
        if (ready) {
            Sha512Context hash;
            sha512_init(&hash);
            sha512_update(&hash, b_out->data, b_out->length);
            sha512_update(&hash, k_out->data, k_out->length);
            sha512_final(&hash, proof);
        }
        ready = ready && c->method->check_proof(c, proof, SHA512_DIGEST_SIZE) == 0 &&
                c->method->make_response(c, &r_out) == 0;
        if (!ready) state.SkipWithError("exchange failed");

        state.PauseTiming();
        bytestring_free(b_out);
        bytestring_free(k_out);
        bytestring_free(r_out);
        (void)srp_context_free(c);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ServerExchange)->Unit(benchmark::kMicrosecond);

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
            if (auto it = run.counters.find("overhead_percent"); it != run.counters.end()) {
                overhead_.sum += it->second.value;
                overhead_.count += 1;
            }
        }
    }
    double overhead_percent() const { return overhead_.count == 0 ? 0 : overhead_.sum / overhead_.count; }
    bool has_overhead() const { return overhead_.count > 0; }
    double time(const std::string& name) const {
        auto it = times_.find(name);
        return it == times_.end() || it->second.count == 0 ? 0 : it->second.sum / it->second.count;
    }

private:
    struct Mean {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Mean> times_;
    Mean overhead_;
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
    return 0;
}
