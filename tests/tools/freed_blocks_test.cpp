// SPDX-License-Identifier: MIT
// No setup code of a production run reaches a freed heap block unwiped:
// every operator delete of the process is checked, while the run, its
// verification and the read-back of some of its devices run, for the codes of the run's devices CSV
// (8 digits, the label form 123-45-678, and the 32-bit little-endian value). A vector of codes that
// grows without a reserve, a CSV cell or a record's text freed unwiped, shows up here even where
// the allocator later reuses the block (which hides it from a search of memory at the end).
//
// Chance alone matches some codes in salts, verifiers and hashes that no
// one needs to wipe; so the same check counts a second set of codes that
// the run never saw, and the run's own may not be found more often than
// chance allows. Enough rows that every vector of rows or codes grows past
// several reallocations; a second run adds half of the rows to the first's
// directory, so that the journal read back grows too.
//
// Linux with glibc (malloc_usable_size); not under sanitizers or valgrind,
// which replace the allocator.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "statichex/common/secrets.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_verify.h"

using namespace statichex_tool;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr uint32_t MASK = 0x5A5A5A5Au;
constexpr size_t ROWS = 1000;
constexpr size_t DUMPS = 100;

// Both sets of codes, masked (the test never holds a code in the clear in
// a block it frees), sorted for binary search. Written before the check is
// armed, only read while it is.
std::vector<uint32_t> run_codes;
std::vector<uint32_t> control_codes;
std::atomic<bool> armed{false};
std::atomic<size_t> run_hits{0};
std::atomic<size_t> control_hits{0};
thread_local bool inside = false;

bool among(const std::vector<uint32_t>& masked, uint32_t code) {
    return std::binary_search(masked.begin(), masked.end(), code ^ MASK);
}

void count(uint32_t code) {
    if (among(run_codes, code)) run_hits.fetch_add(1, std::memory_order_relaxed);
    if (among(control_codes, code)) control_hits.fetch_add(1, std::memory_order_relaxed);
}

uint32_t digits_at(const unsigned char* p, const int* positions) {
    uint32_t value = 0;
    for (int k = 0; k < 8; ++k) value = value * 10 + static_cast<uint32_t>(p[positions[k]] - '0');
    return value;
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Counts every code form in a block about to be freed.
void check_block(const void* block, size_t size) {
    const auto* p = static_cast<const unsigned char*>(block);
    static constexpr int PLAIN[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    static constexpr int LABEL[8] = {0, 1, 2, 4, 5, 7, 8, 9};
    size_t run = 0;  // digits in a row ending at i
    for (size_t i = 0; i < size; ++i) {
        run = is_digit(p[i]) ? run + 1 : 0;
        if (run >= 8) count(digits_at(p + i - 7, PLAIN));
        if (i >= 9 && p[i - 6] == '-' && p[i - 3] == '-') {
            bool label = true;
            for (int k : LABEL) label = label && is_digit(p[i - 9 + k]);
            if (label) count(digits_at(p + i - 9, LABEL));
        }
    }
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t value;
        std::memcpy(&value, p + i, 4);
        count(value);
    }
}

void release(void* block) {
    if (block != nullptr && armed.load(std::memory_order_relaxed) && !inside) {
        inside = true;
        check_block(block, malloc_usable_size(block));
        inside = false;
    }
    std::free(block);
}

// Fills *masked with n distinct codes of 8 digits from a fixed sequence,
// none of them in avoid.
void draw(size_t n, uint64_t seed, const std::vector<uint32_t>& avoid,
          std::vector<uint32_t>* masked) {
    uint64_t state = seed;
    while (masked->size() < n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t code = 10000000u + static_cast<uint32_t>((state >> 33) % 89999999u);
        const uint32_t m = code ^ MASK;
        if (std::find(masked->begin(), masked->end(), m) == masked->end() &&
            !std::binary_search(avoid.begin(), avoid.end(), m)) {
            masked->push_back(m);
        }
    }
}

// The devices CSV of the first rows of the run, written through a buffer
// that is wiped before it is freed (the check is not armed yet, but the
// memory test's reasons hold).
void write_devices(const std::string& path, size_t rows) {
    std::string text = "base,setup_code,setup_id,name\n";
    text.reserve(text.size() + rows * 40);
    for (size_t i = 0; i < rows; ++i) {
        uint32_t code = run_codes[i] ^ MASK;
        char line[64];
        const int n =
            i % 3 == 0
                ? std::snprintf(line, sizeof line, "30000,%03u-%02u-%03u,A%zu,d%zu\n",
                                code / 100000, code / 1000 % 100, code % 1000, i % 1000, i)
                : std::snprintf(line, sizeof line, "30000,%08u,A%zu,d%zu\n", code, i % 1000, i);
        text.append(line, static_cast<size_t>(n));
        secure_wipe(line, sizeof line);
        secure_wipe(&code, sizeof code);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    secure_wipe(text.data(), text.size());
}

// Rewrites the image at path with its data records in reverse order,
// between its first record (the extended linear address) and its last (the
// end of file), which cut drops; every buffer wiped.
void reverse_data_records(const std::string& path, bool cut) {
    std::string text;
    {
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
        secure_wipe(chunk, sizeof chunk);
        std::fclose(f);
    }
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    std::reverse(lines.begin() + 1, lines.end() - 1);
    if (cut) lines.pop_back();
    std::string reversed;
    reversed.reserve(text.size());
    for (std::string& line : lines) {
        reversed += line;
        secure_wipe(line.data(), line.size());
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    ASSERT_EQ(std::fwrite(reversed.data(), 1, reversed.size(), f), reversed.size());
    std::fclose(f);
    secure_wipe(text.data(), text.size());
    secure_wipe(reversed.data(), reversed.size());
}

TEST(FreedBlocks, NoCodeOfTheRunIsFreedUnwiped) {
    if (SANITIZED) GTEST_SKIP() << "the sanitizer's allocator replaces operator delete";
    draw(ROWS, 0x243F6A8885A308D3ull, {}, &run_codes);
    std::vector<uint32_t> sorted_run = run_codes;
    std::sort(sorted_run.begin(), sorted_run.end());
    draw(ROWS, 0x13198A2E03707344ull, sorted_run, &control_codes);
    std::sort(control_codes.begin(), control_codes.end());
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("statichex-freed-" + std::to_string(getpid()));
    std::filesystem::create_directory(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    const std::string half = (dir / "half.csv").string();
    const std::string csv = (dir / "devices.csv").string();
    write_devices(half, ROWS / 2);
    write_devices(csv, ROWS);
    std::vector<uint32_t> by_row = run_codes;
    run_codes = std::move(sorted_run);
    secure_wipe(by_row.data(), by_row.size() * sizeof by_row[0]);

    BatchOptions o;
    o.devices = half;
    o.dir = (dir / "out").string();
    o.quiet = true;
    o.print_summary = false;
    o.jobs = 4;
    BatchSummary first;
    BatchSummary summary;
    VerifyRunReport report;
    armed.store(true);
    const int batch_first = run_batch(o, &first);
    o.devices = csv;
    const int batch = run_batch(o, &summary);
    VerifyRunOptions v;
    v.dir = o.dir;
    v.devices = csv;
    v.jobs = 4;
    const int verify = check_run_directory(v, &report);
    // And the read-back of a line's devices: dumps of the first images, each
    // read through the firmware's HEX reader, every other one with its
    // records in reverse order (a programmer may write them so), which
    // leaves the setup record last before the end of the file; half of
    // those cut short there (a read that stopped), which the reader refuses
    // with that record in hand. Made while the check is not armed: the test's
    // own copies are not the tool's.
    armed.store(false);
    const std::filesystem::path dumps = dir / "dumps";
    std::filesystem::create_directory(dumps);
    std::filesystem::permissions(dumps, std::filesystem::perms::owner_all);
    size_t copied = 0;
    for (const auto& entry : std::filesystem::directory_iterator(o.dir)) {
        if (copied == DUMPS || entry.path().extension() != ".hex") continue;
        const std::filesystem::path to = dumps / entry.path().filename();
        std::filesystem::copy_file(entry.path(), to);
        std::filesystem::permissions(
            to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        if (copied % 2 == 1) reverse_data_records(to.string(), copied % 4 == 1);
        ++copied;
    }
    armed.store(true);
    VerifyRunReport read_back;
    VerifyRunOptions r;
    r.dir = o.dir;
    r.read_back = dumps.string();
    r.jobs = 4;
    const int matched = check_read_backs(r, &read_back);
    armed.store(false);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(batch_first, 0);
    EXPECT_EQ(batch, 0);
    EXPECT_EQ(verify, 0);
    EXPECT_EQ(matched, 1);  // the dumps cut short
    EXPECT_EQ(read_back.dumps.size(), DUMPS);
    EXPECT_EQ(read_back.failing, DUMPS / 4);
    EXPECT_EQ(first.written, ROWS / 2);
    EXPECT_EQ(summary.kept, ROWS / 2);
    EXPECT_EQ(summary.written, ROWS - ROWS / 2);
    // Chance: a code's 32-bit value in a random word, 8 random decimal
    // digits; the control counts both for codes of the same kind.
    const size_t chance = control_hits.load();
    std::printf("codes in freed blocks: %zu of the run, %zu never seen (chance)\n", run_hits.load(),
                chance);
    EXPECT_LE(run_hits.load(), 2 * chance + 20)
        << "codes of the run in freed blocks: " << run_hits.load()
        << ", codes it never saw (chance): " << chance;
}

}  // namespace

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { release(block); }
void* operator new(size_t size) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, std::align_val_t align) {
    void* p = nullptr;
    if (posix_memalign(&p, std::max(static_cast<size_t>(align), sizeof(void*)),
                       size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}
