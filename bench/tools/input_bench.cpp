// SPDX-License-Identifier: MIT
// What reading a production run's input costs: the peak heap that reading a
// devices CSV or a manifest takes, per byte of the file (16 MiB of bare
// separators, of line ends, and of realistic rows), and the time of verify
// DIR --csv beside the number of rows (10k, 20k, 40k), which must grow
// linearly, and the peak heap of a whole batch per row beyond the CSV's
// text. Heap figures come from counting operator new and delete in this
// binary (the text, the reader's buffer, the rows), not from the process's
// resident size. Files and run directories go below TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/run_verify.h"

using namespace statichex_tool;

namespace {

// Replaces the global operator new and delete of this program with counting versions, then
// measures library calls on files it makes itself. main first writes the inputs and runs the
// batches that verification needs, registers a benchmark for each, and only then lets the library
// run them. The reading benchmarks set heap_peak to the current heap_now before the call, so the
// peak left afterwards belongs to that call alone. All files lie below work_dir, which must be set
// before write_file is called and must last until the benchmarks have finished.
std::atomic<size_t> heap_now{0};
std::atomic<size_t> heap_peak{0};

// Counts the usable size of the block, not the requested size, so that counted_free can subtract
// the same figure without a size stored beside the block.
void* counted_alloc(size_t size) {
    // malloc(0) may return null, which the next line would take for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    const size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = heap_peak.load();
    // A failed exchange reloads peak, so the loop ends as soon as another thread has stored a
    // higher one. With now 500 and peak 400, a thread that stores 600 in between makes the
    // exchange fail, and 500 > 600 ends the loop.
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void counted_free(void* p) {
    if (p == nullptr) return;
    // The size must be read before the block is freed, since afterwards p may not be passed to
    // malloc_usable_size.
    heap_now.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(size_t size) { return counted_alloc(size); }
void* operator new[](size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The sized forms ignore the size they are given, because the count is kept in usable sizes.
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

constexpr size_t INPUT_SIZE = 16u << 20;
std::filesystem::path work_dir;

// Lines of `line(i)` up to INPUT_SIZE bytes, after a header.
template <typename Line>
std::string write_file(const std::string& name, const std::string& header, Line line) {
    const std::string path = (work_dir / name).string();
    std::string text = header;
    for (size_t i = 0; text.size() < INPUT_SIZE; ++i) text += line(i);
    // Cuts the text to exactly INPUT_SIZE, so the last line may be incomplete. For newlines.csv,
    // 14 header bytes and 4096 blocks of 4096 make 16777230 bytes, of which 14 are dropped.
    text.resize(INPUT_SIZE);
    // The temporary stream closes at the end of this statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Gives 00000013 for 0 and 00007932 for 1. As 7919 shares no factor with 100000000, codes do not
// repeat for i below that modulus.
std::string code_of(size_t i) {
    char code[16];
    std::snprintf(code, sizeof code, "%08zu", (i * 7919 + 13) % 100000000);
    return code;
}

// For 255 this gives 000000ff-0000-4000-8000-0000000000ff: 36 characters and the terminating zero,
// which fit the array while i stays below 2^32.
std::string uuid_of(size_t i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08zx-0000-4000-8000-%012zx", i, i);
    return uuid;
}

// Reports growth above the baseline, not the whole heap: 32 MiB above it gives 2.0.
void report_peak(benchmark::State& state, size_t before) {
    state.counters["peak_heap_per_input_byte"] =
        static_cast<double>(heap_peak.load() - before) / static_cast<double>(INPUT_SIZE);
}

void BM_ReadDevices(benchmark::State& state, const std::string& path) {
    size_t rows_read = 0;
    bool usable = false;
    size_t before = 0;
    for (auto _ : state) {
        std::vector<DeviceRow> rows;
        size_t bad = 0;
        before = heap_now.load();
        heap_peak.store(before);
        DeviceRowsOptions options;
        options.path = path;
        DeviceRowsFindings found;
        usable = read_device_rows(options, &rows, &bad, &found);
        rows_read = rows.size();
    }
    report_peak(state, before);
    state.counters["rows"] = static_cast<double>(rows_read);
    state.counters["refused"] = usable ? 0 : 1;
}

void BM_ReadManifest(benchmark::State& state, const std::string& dir) {
    size_t rows_read = 0;
    size_t before = 0;
    OsRunDirectory held;
    std::string untrusted;
    std::string error;
    if (!os_open_directory_for_reading(dir, "", true, &held, &untrusted, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<RecordedRow> rows;
        before = heap_now.load();
        heap_peak.store(before);
        if (read_manifest(held, &rows, &error) != RecordRead::ok)
            state.SkipWithError(error.c_str());
        rows_read = rows.size();
    }
    os_close_directory(&held);
    report_peak(state, before);
    state.counters["rows"] = static_cast<double>(rows_read);
}

void BM_VerifyCsv(benchmark::State& state, size_t rows, const std::string& csv,
                  const std::string& dir) {
    int status = 0;
    for (auto _ : state) {
        VerifyRunOptions options;
        options.dir = dir;
        options.devices = csv;
        // The same number of jobs for every size keeps the times comparable.
        options.jobs = 4;
        status = run_verify_directory(options);
    }
    if (status != 0) state.SkipWithError("verify failed");
    state.counters["rows"] = static_cast<double>(rows);
    // With linear cost this rate stays level as rows grows: 10000 rows in 1 s and 40000 in 4 s
    // both give 10000.
    state.counters["rows_per_second"] =
        benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// The peak heap of a whole batch (rows with generated codes, the journal
// included) beyond the CSV's text, per row: what a run holds for each row
// while it runs. Each iteration runs into a new directory.
// A first run into a new directory, or with rerun a second run over the
// directory that a first (not measured) finished: every row kept, the
// earlier manifest and the journal's entry per device read in beside the
// rows.
void BM_BatchHeap(benchmark::State& state, size_t rows, const std::string& csv, bool rerun) {
    const size_t csv_bytes = std::filesystem::file_size(csv);
    size_t before = 0;
    size_t run = 0;
    for (auto _ : state) {
        BatchOptions options;
        options.devices = csv;
        options.dir = (work_dir / ("heap-" + std::to_string(rows) + (rerun ? "-rerun-" : "-") +
                                   std::to_string(run++)))
                          .string();
        options.quiet = true;
        options.print_summary = false;
        options.jobs = 4;
        BatchSummary summary;
        if (rerun && run_batch(options, &summary) != 0) state.SkipWithError("first batch failed");
        before = heap_now.load();
        heap_peak.store(before);
        if (run_batch(options, &summary) != 0) state.SkipWithError("batch failed");
    }
    const double beyond =
        static_cast<double>(heap_peak.load() - before) - static_cast<double>(csv_bytes);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["peak_heap_per_row_beyond_csv"] = beyond / static_cast<double>(rows);
}

}  // namespace

int main(int argc, char** argv) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/statichex-input-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    work_dir = pattern;

    const std::string header = "name,base,setup_code,setup_id,uuid,payload\n";
    const std::string commas =
        write_file("commas.csv", "", [](size_t) { return std::string(4096, ','); });
    const std::string newlines = write_file("newlines.csv", "base,setup_id\n",
                                            [](size_t) { return std::string(4096, '\n'); });
    const std::string short_rows = write_file("short.csv", "name,base,setup_id\n", [](size_t i) {
        return "device-" + std::to_string(i) + ",30000,B" + std::to_string(i % 1000) + "\n";
    });
    // Every column, a 48-byte payload: what a line's labelled devices carry.
    const std::string full_rows = write_file("full.csv", header, [](size_t i) {
        return "kitchen light " + std::to_string(i) + ",30000," + code_of(i) + ",AB" +
               std::to_string(i % 100) + "," + uuid_of(i) +
               ",SGVsbG8sIHdvcmxkISBTdGF0aWMgZGF0YSBmb3IgYSBkZXZpY2UgcGF5bG9hZCB0ZXN0Lg==\n";
    });
    // A manifest as a run writes it, 16 MiB of rows.
    std::filesystem::create_directory(work_dir / "manifest");
    {
        std::string text = std::string(MANIFEST_HEADER) + "\n";
        for (size_t i = 1; text.size() < INPUT_SIZE; ++i) {
            text += std::to_string(i) + ",kitchen light " + std::to_string(i) + "," +
                    image_file_name(i, "kitchen light " + std::to_string(i)) + ",AB01," +
                    uuid_of(i) + "," + std::string(64, 'a') + ",written,,,yes," +
                    std::string(16, 'b') + ",3f09c2a17b5e44d1.2\n";
        }
        std::ofstream(work_dir / "manifest" / MANIFEST_NAME, std::ios::binary) << text;
        // A record is read only when no one else may write it.
        std::filesystem::permissions(
            work_dir / "manifest" / MANIFEST_NAME,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    const auto once = [](benchmark::internal::Benchmark* b) {
        b->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    };
    once(benchmark::RegisterBenchmark("BM_ReadDevices/commas", BM_ReadDevices, commas));
    once(benchmark::RegisterBenchmark("BM_ReadDevices/newlines", BM_ReadDevices, newlines));
    once(benchmark::RegisterBenchmark("BM_ReadDevices/short_rows", BM_ReadDevices, short_rows));
    once(benchmark::RegisterBenchmark("BM_ReadDevices/full_rows", BM_ReadDevices, full_rows));
    once(benchmark::RegisterBenchmark("BM_ReadManifest/rows", BM_ReadManifest,
                                      (work_dir / "manifest").string()));

    // Two sizes, so that the run's fixed part (a room's piece of zeros, a
    // megabyte) shows as the difference between their figures.
    for (const size_t rows : {8000u, 32000u}) {
        const std::string csv = (work_dir / ("heap-" + std::to_string(rows) + ".csv")).string();
        {
            std::ofstream out(csv);
            out << "name,base,setup_id\n";
            for (size_t i = 0; i < rows; ++i) out << "device-" << i << ",30000,B1\n";
        }
        for (const bool rerun : {false, true}) {
            const std::string name =
                std::string(rerun ? "BM_BatchHeap/rerun/rows:" : "BM_BatchHeap/rows:") +
                std::to_string(rows);
            once(benchmark::RegisterBenchmark(name.c_str(), BM_BatchHeap, rows, csv, rerun));
        }
    }

    for (const size_t rows : {10000u, 20000u, 40000u}) {
        const std::string name = std::to_string(rows);
        const std::string csv = (work_dir / ("devices-" + name + ".csv")).string();
        {
            std::ofstream out(csv);
            out << "name,base,setup_code,setup_id\n";
            for (size_t i = 0; i < rows; ++i)
                out << "device-" << i << ",30000," << code_of(i) << ",B1\n";
        }
        BatchOptions options;
        options.devices = csv;
        options.dir = (work_dir / ("run-" + name)).string();
        options.quiet = true;
        options.print_summary = false;
        BatchSummary summary;
        if (run_batch(options, &summary) != 0) {
            std::fprintf(stderr, "batch of %zu rows failed\n", rows);
            return 1;
        }
        once(benchmark::RegisterBenchmark(("BM_VerifyCsv/rows:" + name).c_str(), BM_VerifyCsv, rows,
                                          csv, options.dir));
    }

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(work_dir);
    return 0;
}
