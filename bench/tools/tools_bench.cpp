// SPDX-License-Identifier: MIT
// statichex batch over 2,000 devices (STATICHEX_BENCH_DEVICES overrides the
// count), once with one worker and once with one per core, each image
// written atomically and flushed to disk, as in a production run, below
// TMPDIR (default /tmp). The goal for
// the speed-up is at least 0.85 times the number of cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "statichex/run/run_batch.h"

using namespace statichex_tool;

namespace {

std::filesystem::path work_dir;
std::string devices_csv;
size_t device_count = 2000;
std::map<unsigned, double> seconds_by_threads;

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void write_devices() {
    devices_csv = (work_dir / "devices.csv").string();
    std::ofstream csv(devices_csv);
    csv << "name,base,setup_code,setup_id\n";
    for (size_t i = 0; i < device_count; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%08zu", (i * 7919 + 13) % 100000000);
        csv << "device-" << i << ",30000," << code << ",B" << i % 1000 << "\n";
    }
}

void BM_Batch(benchmark::State& state, unsigned threads) {
    int exit_code = 0;
    double cpu_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path out = work_dir / ("out-" + std::to_string(threads));
        std::filesystem::remove_all(out);
        BatchOptions options;
        options.devices = devices_csv;
        options.dir = out.string();
        options.jobs = threads;
        options.quiet = true;
        options.print_summary = false;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = process_cpu_seconds();
        BatchSummary summary;
        exit_code = run_batch(options, &summary);
        seconds_by_threads[threads] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu_seconds = process_cpu_seconds() - cpu_start;
    }
    if (exit_code != 0) state.SkipWithError("batch failed");
    state.counters["images_per_second"] = benchmark::Counter(
        static_cast<double>(device_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    // CPU seconds per wall second: how many cores the run kept busy. When it
    // falls short of the thread count on a loaded machine, the speed-up is
    // bounded by the cores other work left free, not by the batch.
    state.counters["cores_busy"] = cpu_seconds / seconds_by_threads[threads];
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("STATICHEX_BENCH_DEVICES"))
        device_count = std::strtoul(n, nullptr, 10);
    // TMPDIR chooses the file system: the figures include each image's
    // flush to disk, so a disk and a tmpfs give different results.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/statichex-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    work_dir = pattern;
    write_devices();

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned threads : {1u, cores}) {
        benchmark::RegisterBenchmark(("BM_Batch/threads:" + std::to_string(threads)).c_str(),
                                     BM_Batch, threads)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (seconds_by_threads.count(1) != 0 && seconds_by_threads.count(cores) != 0) {
        const double speedup = seconds_by_threads[1] / seconds_by_threads[cores];
        std::printf("speed-up with %u threads: %.2f (goal: at least %.2f = 0.85 x %u cores): %s\n",
                    cores, speedup, 0.85 * cores, cores,
                    speedup >= 0.85 * cores ? "met" : "not met");
    }
    std::filesystem::remove_all(work_dir);
    return 0;
}
