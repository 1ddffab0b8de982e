// SPDX-License-Identifier: MIT
// After a production run in this process, no setup code of its devices CSV
// is left anywhere in the process's memory: not in freed heap blocks, not on
// the stacks of the main thread or the workers, not in a stdio buffer. Every
// readable mapping is searched through /proc/self/mem, for each code as
// 8 digits, in the label form 123-45-678 and as a 32-bit little-endian
// value (at 4-byte-aligned addresses of writable memory, where a variable or
// a saved register would hold it).
//
// The test never holds a code in any of these forms itself: codes are kept
// XOR-masked, and memory is unmasked byte by byte as it is compared. The
// CSV's text, the one place where the test must write the codes out, is
// built in a buffer that is wiped once the file is written.
//
// Linux only (/proc/self/mem); skipped under AddressSanitizer, ThreadSanitizer and valgrind,
// whose runtimes keep copies of freed blocks and of stack frames (quarantine,
// shadow stacks) that the program cannot reach.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "statichex/common/input.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/run/run_batch.h"

using namespace statichex_tool;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

constexpr uint8_t BYTE_MASK = 0xA5;
constexpr uint32_t CODE_MASK = 0xA5A5A5A5u;
constexpr size_t ROWS = 24;

// A needle as masked bytes: memory byte b matches needle byte m when
// (b ^ BYTE_MASK) == m.
struct Needle {
    std::vector<uint8_t> masked;
    bool aligned_writable_only = false;  // the 32-bit form
    std::string form;                    // for the report: "8 digits of row 3"
};

// The codes of the run, masked: row i's code is masked_codes[i] ^ CODE_MASK.
// Drawn from a fixed sequence so that a failure reproduces; each is a valid,
// non-trivial code with no repeated digit pattern.
std::array<uint32_t, ROWS> masked_codes() {
    std::array<uint32_t, ROWS> masked{};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < ROWS; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const uint32_t code = 10000000u + static_cast<uint32_t>((state >> 33) % 89999999u);
        masked[i] = code ^ CODE_MASK;
    }
    return masked;
}

// The code's 8 digits, written into out[0..7].
void code_digits(uint32_t masked, char out[8]) {
    uint32_t code = masked ^ CODE_MASK;
    for (int k = 7; k >= 0; --k) {
        out[k] = static_cast<char>('0' + code % 10);
        code /= 10;
    }
    secure_wipe(&code, sizeof code);
}

std::vector<Needle> needles(const std::array<uint32_t, ROWS>& masked) {
    std::vector<Needle> all;
    for (size_t i = 0; i < ROWS; ++i) {
        char digits[8];
        code_digits(masked[i], digits);
        Needle plain{{}, false, "8 digits of row " + std::to_string(i + 1)};
        Needle label{{}, false, "label form of row " + std::to_string(i + 1)};
        for (int k = 0; k < 8; ++k) {
            plain.masked.push_back(static_cast<uint8_t>(digits[k]) ^ BYTE_MASK);
            label.masked.push_back(static_cast<uint8_t>(digits[k]) ^ BYTE_MASK);
            if (k == 2 || k == 4) label.masked.push_back(static_cast<uint8_t>('-') ^ BYTE_MASK);
        }
        secure_wipe(digits, sizeof digits);
        Needle value{{}, true, "32-bit value of row " + std::to_string(i + 1)};
        for (int k = 0; k < 4; ++k) {
            const uint8_t m = static_cast<uint8_t>(masked[i] >> (8 * k));
            // (code byte) ^ BYTE_MASK == (masked byte) ^ (CODE_MASK byte) ^ BYTE_MASK
            value.masked.push_back(m ^ 0xA5 ^ BYTE_MASK);
        }
        all.push_back(std::move(plain));
        all.push_back(std::move(label));
        all.push_back(std::move(value));
    }
    return all;
}

// Writes the devices CSV: every row with a given code, every third in the
// label form. The text is wiped once it is written.
void write_devices(const std::string& path, const std::array<uint32_t, ROWS>& masked) {
    std::string text = "base,setup_code,setup_id,name\n";
    text.reserve(text.size() + ROWS * 40);
    for (size_t i = 0; i < ROWS; ++i) {
        char digits[8];
        code_digits(masked[i], digits);
        char line[64];
        const int n =
            i % 3 == 0 ? std::snprintf(line, sizeof line, "%X,%.3s-%.2s-%.3s,A%03zu,d%zu\n",
                                       0x30000u + 0x1000u * static_cast<unsigned>(i), digits,
                                       digits + 3, digits + 5, i, i)
                       : std::snprintf(line, sizeof line, "%X,%.8s,A%03zu,d%zu\n",
                                       0x30000u + 0x1000u * static_cast<unsigned>(i), digits, i, i);
        text.append(line, static_cast<size_t>(n));
        secure_wipe(line, sizeof line);
        secure_wipe(digits, sizeof digits);
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    secure_wipe(text.data(), text.size());
}

struct Mapping {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool writable = false;
    std::string name;
};

std::vector<Mapping> readable_mappings() {
    std::vector<Mapping> maps;
    std::ifstream in("/proc/self/maps");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode, name;
        fields >> range >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        if (perms.size() < 2 || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]")
            continue;
        Mapping m;
        m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        m.end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        m.writable = perms[1] == 'w';
        m.name = name;
        maps.push_back(m);
    }
    return maps;
}

bool under_valgrind() {
    for (const Mapping& m : readable_mappings()) {
        if (m.name.find("vgpreload") != std::string::npos) return true;
    }
    return false;
}

// Every place in the process's readable memory where a needle is found,
// as "FORM at ADDRESS (MAPPING)".
std::vector<std::string> search_memory(const std::vector<Needle>& all) {
    std::vector<std::string> found;
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (mem < 0) {
        found.push_back("cannot open /proc/self/mem");
        return found;
    }
    constexpr size_t CHUNK = 1u << 20;
    constexpr size_t OVERLAP = 16;  // longer than every needle
    std::vector<uint8_t> buffer(CHUNK + OVERLAP);
    const uintptr_t own_start = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t own_end = own_start + buffer.size();
    // The needles by their first (masked) byte, so that most bytes are
    // passed over after one look-up.
    std::array<std::vector<const Needle*>, 256> by_first;
    for (const Needle& n : all) by_first[n.masked[0]].push_back(&n);
    for (const Mapping& m : readable_mappings()) {
        for (uintptr_t at = m.start; at < m.end; at += CHUNK) {
            const size_t want = std::min<uintptr_t>(CHUNK + OVERLAP, m.end - at);
            const ssize_t got = pread(mem, buffer.data(), want, static_cast<off_t>(at));
            if (got <= 0) continue;  // a guard page
            for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
                const uintptr_t address = at + i;
                if (address >= own_start && address < own_end) continue;  // the copy being read
                for (const Needle* candidate : by_first[buffer[i] ^ BYTE_MASK]) {
                    const Needle& n = *candidate;
                    if (n.aligned_writable_only && (!m.writable || address % 4 != 0)) continue;
                    if (i + n.masked.size() > static_cast<size_t>(got)) continue;
                    size_t k = 0;
                    while (k < n.masked.size() && (buffer[i + k] ^ BYTE_MASK) == n.masked[k]) ++k;
                    if (k == n.masked.size()) {
                        char where[64];
                        std::snprintf(where, sizeof where, " at 0x%llx",
                                      static_cast<unsigned long long>(address));
                        found.push_back(n.form + where + " (" +
                                        (m.name.empty() ? std::string("anonymous") : m.name) + ")");
                    }
                }
            }
        }
    }
    secure_wipe(buffer.data(), buffer.size());
    close(mem);
    return found;
}

TEST(SecretsInMemory, NoSetupCodeOfABatchIsLeftInTheProcess) {
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's runtime keeps freed blocks and stack frames of its own";
    if (under_valgrind()) GTEST_SKIP() << "valgrind keeps freed blocks of its own";
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("statichex-secrets-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::array<uint32_t, ROWS> masked = masked_codes();
    const std::vector<Needle> all = needles(masked);
    write_devices((dir / "devices.csv").string(), masked);
    scrub_stack();
    // Before the run: the needles must find nothing yet, or the search
    // itself would leave copies behind.
    const std::vector<std::string> before = search_memory(all);
    EXPECT_TRUE(before.empty()) << before.size() << " before the run, first: " << before.front();

    BatchOptions options;
    options.devices = (dir / "devices.csv").string();
    options.dir = (dir / "run").string();
    options.jobs = 2;
    options.quiet = true;
    options.print_summary = false;
    BatchSummary summary;
    ASSERT_EQ(run_batch(options, &summary), 0);
    ASSERT_EQ(summary.written, ROWS);
    scrub_stack();

    const std::vector<std::string> after = search_memory(all);
    std::string list;
    for (size_t i = 0; i < after.size() && i < 20; ++i) list += "\n  " + after[i];
    EXPECT_TRUE(after.empty()) << after.size() << " copies of setup codes:" << list;

    // labels.csv holds every code: the search must find it once read in,
    // or it could never have failed.
    std::ifstream labels(dir / "run" / "labels.csv", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(labels)), std::istreambuf_iterator<char>());
    EXPECT_GE(search_memory(all).size(), ROWS);
    secure_wipe(text.data(), text.size());
    std::filesystem::remove_all(dir);
}

// --setup-code - reads its line from the descriptor, so that no stdio
// buffer keeps it; the line, its text and the parsed value are wiped.
TEST(SecretsInMemory, ACodeFromStandardInputLeavesNoCopy) {
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's runtime keeps freed blocks and stack frames of its own";
    if (under_valgrind()) GTEST_SKIP() << "valgrind keeps freed blocks of its own";
    std::array<uint32_t, ROWS> masked = masked_codes();
    for (uint32_t& m : masked) m ^= 0x00010000u;  // codes other than the batch test's
    std::vector<Needle> all = needles(masked);
    all.resize(3);  // the first code's three forms
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    char line[9];
    code_digits(masked[0], line);
    line[8] = '\n';
    ASSERT_EQ(write(pipe_ends[1], line, sizeof line), static_cast<ssize_t>(sizeof line));
    secure_wipe(line, sizeof line);
    close(pipe_ends[1]);
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(pipe_ends[0], STDIN_FILENO), STDIN_FILENO);
    close(pipe_ends[0]);
    std::string argument = "-";
    uint32_t code = 0;
    std::string error;
    const bool ok = read_setup_code_argument(&argument, &code, Reporter{}, &error);
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ASSERT_TRUE(ok) << error;
    EXPECT_TRUE((code ^ CODE_MASK) == masked[0]);
    secure_wipe(&code, sizeof code);
    scrub_stack();
    const std::vector<std::string> found = search_memory(all);
    EXPECT_TRUE(found.empty()) << found.size() << " copies, first: " << found.front();
}

// A stream longer than the first buffer (a devices CSV piped in) grows it:
// each buffer it leaves is wiped before it is released.
TEST(SecretsInMemory, AGrowingReadLeavesNoCopy) {
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizer's runtime keeps freed blocks and stack frames of its own";
    if (under_valgrind()) GTEST_SKIP() << "valgrind keeps freed blocks of its own";
    std::array<uint32_t, ROWS> masked = masked_codes();
    for (uint32_t& m : masked) m ^= 0x00020000u;  // codes of neither test above
    std::vector<Needle> all = needles(masked);
    all.resize(3);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Written by a thread: the pipe holds less than the whole text.
    std::thread writer([&] {
        char digits[8];
        code_digits(masked[0], digits);
        const bool ok = write(pipe_ends[1], digits, sizeof digits) == sizeof digits;
        secure_wipe(digits, sizeof digits);
        const std::string filler(300000, 'x');
        size_t done = 0;
        while (ok && done < filler.size()) {
            const ssize_t n = write(pipe_ends[1], filler.data() + done, filler.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(pipe_ends[1]);
    });
    const int saved_stdin = dup(STDIN_FILENO);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(dup2(pipe_ends[0], STDIN_FILENO), STDIN_FILENO);
    close(pipe_ends[0]);
    std::string text;
    std::string error;
    const bool ok = read_input("-", 1u << 20, &text, &error);
    writer.join();
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(text.size(), 300008u);
    wipe_string(&text);
    scrub_stack();
    const std::vector<std::string> found = search_memory(all);
    EXPECT_TRUE(found.empty()) << found.size() << " copies, first: " << found.front();
}

}  // namespace
