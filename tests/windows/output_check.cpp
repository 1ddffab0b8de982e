// SPDX-License-Identifier: MIT
// Checks on Linux what dll_host wrote on Windows: for every request of
// host_requests.h and every Windows build named in STATICHEX_WINDOWS_OUTPUTS
// ("win64=DIR,win32=DIR"), the DLL's result must equal the Linux library's
// result for the same bytes, and the buffer after the call must equal the
// Linux buffer byte for byte, except for the data of the 25 verifier records
// (salt and verifier are drawn anew on every call). Those records are checked
// for their checksums and addresses instead, and the verifier is recomputed
// from the salt they carry with GMP and libcrypto's SHA-512.
#include <gmp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "statichex.h"
#include "windows/host_requests.h"

namespace {

// The 3072-bit prime of the built-in group (generator 5), as the oracle's
// own copy, big-endian hexadecimal.
constexpr const char* kGroupPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E34"
    "04DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6"
    "F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A6916"
    "3FA8FD24CF5F83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C"
    "32905E462E36CE3BE39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA95"
    "6AE515D2261898FA051015728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64ECFB850458DBEF0A8AEA7157"
    "5D060C7DB3970F85A6E1E4C7ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6BF12FFA06D98A0864D876"
    "02733EC86A64521F2B18177B200CBBE117577A615D6C770988C0BAD946E208E24FA074E5AB3143DB5BFCE0FD108E"
    "4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

// Images whose text is fixed by the request alone, worked out by hand from
// the record format: extended linear address, setup record, end of file.
const std::map<std::string, std::string> kExpectedTexts = {
    {"three_line", ":020000040003F7\n:080000004E61BC0041423132A7\n:00000001FF\n"},
    {"three_line_exact_buffer", ":020000040003F7\n:080000004E61BC0041423132A7\n:00000001FF\n"},
    {"three_line_crlf", ":020000040003F7\n:08000000B17F390578797A001F\n:00000001FF\n"},
};

constexpr unsigned kVerifierStart = 0x100;
constexpr unsigned kVerifierEnd = 0x290;

struct Output {
    int32_t result = 0;
    std::string buffer;  // empty for a null buffer
};

struct Case {
    std::string arch;
    std::string dir;
    size_t request;
};

std::vector<std::pair<std::string, std::string>> output_dirs() {
    std::vector<std::pair<std::string, std::string>> dirs;
    const char* env = std::getenv("STATICHEX_WINDOWS_OUTPUTS");
    std::stringstream list(env != nullptr ? env : "");
    std::string item;
    while (std::getline(list, item, ',')) {
        size_t eq = item.find('=');
        if (eq != std::string::npos) dirs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    return dirs;
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    const size_t n = host_requests().size();
    for (const auto& [arch, dir] : output_dirs())
        for (size_t i = 0; i < n; ++i) cases.push_back({arch, dir, i});
    return cases;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Output run_linux(const HostRequest& r) {
    Output out;
    std::vector<char> buffer(host_buffer_size(r), '\0');
    r.bytes.copy(buffer.data(), r.bytes.size());
    out.result = GenStaticHexStr(r.null_buffer ? nullptr : buffer.data(), r.length);
    if (!r.null_buffer) out.buffer.assign(buffer.begin(), buffer.end());
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the writer produces
}

struct Record {
    size_t text_offset;  // position of ':' in the buffer
    size_t text_length;  // characters before the newline
    std::vector<uint8_t> bytes;
};

// Splits the text before the buffer's first zero byte into records; fails the
// test on anything that is not a well-formed record with a good checksum.
std::vector<Record> parse_records(const std::string& buffer, const std::string& what) {
    std::vector<Record> records;
    const size_t end = std::min(buffer.find('\0'), buffer.size());
    size_t pos = 0;
    while (pos < end) {
        size_t nl = buffer.find('\n', pos);
        if (nl == std::string::npos || nl > end) {
            ADD_FAILURE() << what << ": text at " << pos << " does not end in a newline";
            break;
        }
        Record rec{pos, nl - pos, {}};
        const std::string line = buffer.substr(pos, nl - pos);
        bool ok = line.size() >= 11 && line.size() % 2 == 1 && line[0] == ':';
        for (size_t i = 1; ok && i + 1 < line.size(); i += 2) {
            int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
            ok = hi >= 0 && lo >= 0;
            rec.bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        ok = ok && rec.bytes.size() == static_cast<size_t>(rec.bytes[0]) + 5;
        unsigned sum = 0;
        for (uint8_t b : rec.bytes) sum += b;
        ok = ok && sum % 256 == 0;
        if (!ok) {
            ADD_FAILURE() << what << ": malformed record or bad checksum: \"" << line << "\"";
            break;
        }
        records.push_back(std::move(rec));
        pos = nl + 1;
    }
    return records;
}

unsigned record_address(const Record& r) {
    return static_cast<unsigned>(r.bytes[1] << 8 | r.bytes[2]);
}

// The image offset of a data record, taking the setup record (the second
// record, at offset 0) as the origin of the 64 KiB segment.
std::optional<unsigned> image_offset(const std::vector<Record>& records, const Record& r) {
    if (records.size() < 2 || r.bytes[3] != 0x00) return std::nullopt;
    return (record_address(r) - record_address(records[1])) & 0xFFFF;
}

bool is_verifier_record(const std::vector<Record>& records, const Record& r) {
    std::optional<unsigned> offset = image_offset(records, r);
    return offset && *offset >= kVerifierStart && *offset < kVerifierEnd;
}

// The buffer with the data and checksum characters of the verifier records
// replaced by '*', so that two calls with different salts compare equal.
// A buffer that does not start with a record still holds the request.
std::string mask_verifier_records(const std::string& buffer, const std::string& what) {
    std::string masked = buffer;
    if (buffer.empty() || buffer[0] != ':') return masked;
    const std::vector<Record> records = parse_records(buffer, what);
    for (const Record& r : records) {
        if (!is_verifier_record(records, r)) continue;
        for (size_t i = 9; i < r.text_length; ++i) masked[r.text_offset + i] = '*';
    }
    return masked;
}

// The 400-byte verifier block (salt, verifier) carried by complete output.
std::optional<std::vector<uint8_t>> verifier_block(const std::string& buffer) {
    const std::vector<Record> records = parse_records(buffer, "verifier block");
    std::vector<uint8_t> block;
    for (const Record& r : records) {
        if (!is_verifier_record(records, r)) continue;
        if (*image_offset(records, r) != kVerifierStart + block.size()) return std::nullopt;
        block.insert(block.end(), r.bytes.begin() + 4, r.bytes.end() - 1);
    }
    if (block.size() != kVerifierEnd - kVerifierStart) return std::nullopt;
    return block;
}

std::array<uint8_t, 64> sha512(const std::string& data) {
    std::array<uint8_t, 64> digest{};
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha512(), nullptr), 1);
    return digest;
}

// v = 5^x mod N, x = H(salt | H("Pair-Setup" | ":" | password)), 384 bytes.
std::vector<uint8_t> oracle_verifier(const uint8_t* salt, int32_t setup_code) {
    const uint32_t code = static_cast<uint32_t>(setup_code);
    char password[16];
    std::snprintf(password, sizeof password, "%03u-%02u-%03u", code / 100000, code / 1000 % 100,
                  code % 1000);
    const std::array<uint8_t, 64> inner = sha512(std::string("Pair-Setup:") + password);
    std::string outer(reinterpret_cast<const char*>(salt), 16);
    outer.append(reinterpret_cast<const char*>(inner.data()), inner.size());
    const std::array<uint8_t, 64> x_bytes = sha512(outer);

    mpz_t n, g, x, v;
    mpz_inits(n, g, x, v, nullptr);
    mpz_set_str(n, kGroupPrimeHex, 16);
    mpz_set_ui(g, 5);
    mpz_import(x, x_bytes.size(), 1, 1, 1, 0, x_bytes.data());
    mpz_powm(v, g, x, n);
    std::vector<uint8_t> out(384, 0);
    size_t count = (mpz_sizeinbase(v, 2) + 7) / 8;
    mpz_export(out.data() + (out.size() - count), &count, 1, 1, 1, 0, v);
    mpz_clears(n, g, x, v, nullptr);
    return out;
}

std::optional<Output> read_windows_output(const std::string& dir, const HostRequest& r) {
    std::optional<std::string> result = read_file(dir + "/" + r.name + ".result");
    if (!result) return std::nullopt;
    Output out;
    out.result = static_cast<int32_t>(std::strtol(result->c_str(), nullptr, 10));
    if (!r.null_buffer) {
        std::optional<std::string> buffer = read_file(dir + "/" + r.name + ".out");
        if (!buffer) return std::nullopt;
        out.buffer = *buffer;
    }
    return out;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.arch << " " << host_requests()[c.request].name;
}

class WindowsOutput : public testing::TestWithParam<Case> {};

TEST_P(WindowsOutput, MatchesTheLinuxLibrary) {
    const Case& c = GetParam();
    const HostRequest r = host_requests()[c.request];
    const std::optional<Output> win = read_windows_output(c.dir, r);
    ASSERT_TRUE(win) << "no output of " << r.name << " in " << c.dir;
    const Output linux_out = run_linux(r);

    EXPECT_EQ(win->result, linux_out.result) << r.name;
    if (r.null_buffer) return;
    ASSERT_EQ(win->buffer.size(), host_buffer_size(r));
    ASSERT_EQ(linux_out.buffer.size(), host_buffer_size(r));

    const std::string win_masked = mask_verifier_records(win->buffer, c.arch);
    const std::string linux_masked = mask_verifier_records(linux_out.buffer, "linux");
    if (win_masked != linux_masked) {
        size_t at = 0;
        while (win_masked[at] == linux_masked[at]) ++at;
        ADD_FAILURE() << r.name << ": buffers differ first at byte " << at << "\n"
                      << c.arch << ":\n"
                      << win_masked.c_str() << "\nlinux:\n"
                      << linux_masked.c_str();
    }

    if (win->result <= 0) return;
    EXPECT_EQ(win->buffer.find('\0'), static_cast<size_t>(win->result));
    if (auto expected = kExpectedTexts.find(r.name); expected != kExpectedTexts.end()) {
        EXPECT_EQ(win->buffer.c_str(), expected->second);
    }
    std::optional<std::vector<uint8_t>> block = verifier_block(win->buffer);
    EXPECT_EQ(block.has_value(), verifier_block(linux_out.buffer).has_value())
        << r.name << ": the verifier block is not where the Linux library writes it";
    if (block) {
        const std::vector<uint8_t> expected = oracle_verifier(block->data(), r.setup_code);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block->begin() + 16))
            << r.name << ": the verifier is not 5^x mod N for the salt it carries";
    }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.arch + "_" + host_requests()[info.param.request].name;
}

INSTANTIATE_TEST_SUITE_P(Host, WindowsOutput, testing::ValuesIn(all_cases()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WindowsOutput);

TEST(WindowsOutputs, ArePresentAndCarryFreshSalts) {
    const auto dirs = output_dirs();
    ASSERT_FALSE(dirs.empty()) << "STATICHEX_WINDOWS_OUTPUTS names no output directory";
    // Every successful five-line image of either build carries its own salt: a
    // random source that repeats or is never filled shows up here.
    std::set<std::vector<uint8_t>> salts;
    size_t images = 0;
    for (const auto& [arch, dir] : dirs) {
        for (const HostRequest& r : host_requests()) {
            std::optional<Output> win = read_windows_output(dir, r);
            ASSERT_TRUE(win) << "no output of " << r.name << " in " << dir;
            if (win->result <= 0) continue;
            if (std::optional<std::vector<uint8_t>> block = verifier_block(win->buffer)) {
                ++images;
                salts.emplace(block->begin(), block->begin() + 16);
                EXPECT_NE(salts.count(std::vector<uint8_t>(16, 0)), 1u) << arch << " " << r.name;
            }
        }
    }
    EXPECT_EQ(salts.size(), images);
}

}  // namespace
