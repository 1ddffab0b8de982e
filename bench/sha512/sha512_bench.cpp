// SPDX-License-Identifier: MIT
// Throughput of sha512_init/update/final on short and long messages, side by
// side with OpenSSL's libcrypto SHA-512 (through its EVP interface, with the
// algorithm fetched once and one reused context), and the ratio of the two.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sha512/sha512.h"

namespace {

const int64_t message_sizes[] = {64, 16384};

std::vector<uint8_t> message_of(size_t n) {
    std::vector<uint8_t> m(n);
    uint32_t x = 0x9E3779B9u;
    for (uint8_t& b : m) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return m;
}

void BM_Sha512_Statichex(benchmark::State& state) {
    const std::vector<uint8_t> m = message_of(static_cast<size_t>(state.range(0)));
    uint8_t digest[SHA512_DIGEST_SIZE];
    Sha512Context context;
    for (auto _ : state) {
        sha512_init(&context);
        sha512_update(&context, m.data(), static_cast<int32_t>(m.size()));
        sha512_final(&context, digest);
        benchmark::DoNotOptimize(digest);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Sha512_Libcrypto(benchmark::State& state) {
    const std::vector<uint8_t> m = message_of(static_cast<size_t>(state.range(0)));
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (md == nullptr || context == nullptr) {
        state.SkipWithError("libcrypto SHA-512 unavailable");
    } else {
        for (auto _ : state) {
            if (EVP_DigestInit_ex2(context, md, nullptr) != 1 ||
                EVP_DigestUpdate(context, m.data(), m.size()) != 1 ||
                EVP_DigestFinal_ex(context, digest, &size) != 1) {
                state.SkipWithError("libcrypto SHA-512 failed");
                break;
            }
            benchmark::DoNotOptimize(digest);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * state.range(0));
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

BENCHMARK(BM_Sha512_Statichex)->Arg(message_sizes[0])->Arg(message_sizes[1]);
BENCHMARK(BM_Sha512_Libcrypto)->Arg(message_sizes[0])->Arg(message_sizes[1]);

// Prints the usual console table and keeps each run's throughput so that the
// two implementations can be compared once all runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
   public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            Mean& mean = throughput_[run.run_name.str()];
            mean.sum += it->second.value;
            mean.count += 1;
        }
    }

    // Mean bytes per second of the named benchmark, or 0 when it did not run.
    double throughput(const std::string& name) const {
        auto it = throughput_.find(name);
        return it == throughput_.end() ? 0.0 : it->second.sum / it->second.count;
    }

   private:
    struct Mean {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Mean> throughput_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-10s %16s %16s %8s\n", "message", "statichex MB/s", "libcrypto MB/s", "ratio");
    for (int64_t size : message_sizes) {
        // Not "/" + std::to_string(size): g++ 12 at -O3 reports a false
        // -Wrestrict on a literal + std::string concatenation.
        const std::string arg = std::string("/").append(std::to_string(size));
        const double ours = reporter.throughput("BM_Sha512_Statichex" + arg);
        const double theirs = reporter.throughput("BM_Sha512_Libcrypto" + arg);
        if (ours == 0 || theirs == 0) continue;
        std::printf("%-10s %16.1f %16.1f %8.3f\n", (std::to_string(size) + " B").c_str(),
                    ours / 1e6, theirs / 1e6, ours / theirs);
    }
    return 0;
}
