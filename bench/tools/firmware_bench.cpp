// SPDX-License-Identifier: MIT
// The work of 1,000 batch rows (STATICHEX_BENCH_DEVICES overrides the
// count), each merged with a 256 KiB firmware in two 128 KiB segments and
// written as a bin file, against the same rows unmerged, in one run and
// interleaved (unmerged, merged, unmerged, merged) so that a change in the
// machine's load falls on both. Each row is what batch does for it: the
// request built, the library's image made, then (merged) the layout
// checked and the bin file rendered, and the file written atomically and
// flushed to disk below TMPDIR (default /tmp); on one thread. The goal: the
// merged rows run at no less than half the speed of the unmerged ones.
//
// Then the same for whole batch runs: `batch` of a 1,000-row devices CSV
// into a fresh directory on 4 jobs, merged (--firmware, --format bin)
// against unmerged, interleaved likewise, the ratio of their speeds printed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "statichex/firmware/flash_image.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/image/generate.h"
#include "statichex/image/request_values.h"
#include "statichex/os/os.h"
#include "statichex/run/run_batch.h"

using namespace statichex_tool;

namespace {

std::filesystem::path work_dir;
std::string firmware_hex;
size_t device_count = 1000;
double seconds[2] = {0, 0};  // unmerged, merged: the sum of their repetitions
double batch_seconds[2] = {0, 0};
std::string devices_csv;

constexpr uint32_t FIRMWARE_LOW = 0x08000000;
constexpr uint32_t SEGMENT = 128 * 1024;
constexpr uint32_t BASE = 0x08020000;  // between the segments, in a 64 KiB segment of its own

void write_inputs() {
    HexMemory memory;
    uint32_t state = 1;
    for (const uint32_t start : {FIRMWARE_LOW, FIRMWARE_LOW + 0x30000}) {
        std::vector<uint8_t> bytes(SEGMENT);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
        memory.runs.emplace(start, std::move(bytes));
    }
    std::string text;
    write_intel_hex(memory, 0x05, FIRMWARE_LOW + 0x131, &text);
    firmware_hex = (work_dir / "app.hex").string();
    std::ofstream(firmware_hex, std::ios::binary) << text;
}

void BM_Rows(benchmark::State& state, bool merged, bool counted) {
    FlashSetup flash;
    std::string error;
    FlashArguments arguments;
    if (merged) {
        arguments.firmware = firmware_hex;
        arguments.format = "bin";
    }
    if (!read_flash_arguments(arguments, &flash, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::filesystem::path out = work_dir / (merged ? "merged" : "plain");
    std::filesystem::create_directories(out);
    bool ok = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < device_count && ok; ++i) {
            ImageRequest request;
            request.base = BASE;
            request.setup_code = static_cast<int32_t>((i * 7919 + 13) % 100000000);
            // Appended rather than "B" + std::to_string(...): g++ 12 at -O3 warns
            // (-Wrestrict) about that operator+ on a moved string, a known false
            // positive of its string inlining.
            request.setup_id = "B";
            request.setup_id += std::to_string(i % 1000);
            std::string text, image, file, name = "row-";
            name += std::to_string(i);
            name += ".bin";
            ok = build_request(request, &text) && generate_image(text, &image) > 0 &&
                 device_flash_file(flash, image, &file, &error) &&
                 os_write_file_atomically((out / name).string(), file, &error);
        }
        if (counted) {
            seconds[merged] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    if (!ok) state.SkipWithError(error.c_str());
    state.counters["images_per_second"] = benchmark::Counter(
        static_cast<double>(device_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void write_devices() {
    devices_csv = (work_dir / "devices.csv").string();
    std::ofstream csv(devices_csv);
    csv << "name,base,setup_code,setup_id\n";
    for (size_t i = 0; i < device_count; ++i) {
        char code[16];
        std::snprintf(code, sizeof code, "%08zu", (i * 7919 + 13) % 100000000);
        csv << "device-" << i << ",08020000," << code << ",B" << i % 1000 << "\n";
    }
}

void BM_Batch(benchmark::State& state, bool merged, bool counted) {
    int exit_code = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path out = work_dir / (merged ? "batch-merged" : "batch-plain");
        std::filesystem::remove_all(out);
        BatchOptions options;
        options.devices = devices_csv;
        options.dir = out.string();
        options.jobs = 4;
        options.quiet = true;
        options.print_summary = false;
        if (merged) options.flash = {firmware_hex, "", "", "bin"};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        BatchSummary summary;
        exit_code = run_batch(options, &summary);
        if (counted) {
            batch_seconds[merged] +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    if (exit_code != 0) state.SkipWithError("batch failed");
    state.counters["images_per_second"] = benchmark::Counter(
        static_cast<double>(device_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* n = std::getenv("STATICHEX_BENCH_DEVICES"))
        device_count = std::strtoul(n, nullptr, 10);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/statichex-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    work_dir = pattern;
    write_inputs();
    write_devices();
    // A first round warms the disk and the page cache; it is not counted.
    for (int round = 0; round < 3; ++round) {
        for (const bool merged : {false, true}) {
            const std::string name = std::string(round == 0 ? "warm-up/" : "") +
                                     (merged ? "BM_Rows/merged_bin_256KiB" : "BM_Rows/unmerged");
            benchmark::RegisterBenchmark(name.c_str(), BM_Rows, merged, round > 0)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    for (int round = 0; round < 3; ++round) {
        for (const bool merged : {false, true}) {
            const std::string name =
                std::string(round == 0 ? "warm-up/" : "") +
                (merged ? "BM_Batch/merged_bin_256KiB/jobs:4" : "BM_Batch/unmerged/jobs:4");
            benchmark::RegisterBenchmark(name.c_str(), BM_Batch, merged, round > 0)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (seconds[0] > 0 && seconds[1] > 0) {
        const double ratio = seconds[0] / seconds[1];
        std::printf("merged speed / unmerged speed: %.2f (goal: at least 0.50): %s\n", ratio,
                    ratio >= 0.5 ? "met" : "not met");
    }
    if (batch_seconds[0] > 0 && batch_seconds[1] > 0) {
        const double ratio = batch_seconds[0] / batch_seconds[1];
        std::printf("batch: merged speed / unmerged speed: %.2f (goal: at least 0.50): %s\n", ratio,
                    ratio >= 0.5 ? "met" : "not met");
    }
    std::filesystem::remove_all(work_dir);
    return 0;
}
