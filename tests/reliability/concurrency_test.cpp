// SPDX-License-Identifier: MIT
// Sixteen threads call GenStaticHexStr at once on buffers of their own,
// mixing both forms, outputs that do not fit and refusals, with the real
// heap and the real random source. Every result is checked: three-line
// outputs and refusals byte for byte, five-line outputs against the whole
// contract and the request's own values. The default allocator slot is
// emptied first, so that the threads' first strings race to fill it; run
// under ThreadSanitizer by scripts/test-tsan.sh.
#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "image_contract.h"
#include "srp/srp.h"
#include "statichex.h"

#ifdef STATICHEX_HAVE_ORACLES
#include "srp/srp_oracle.h"
#endif

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 2;

const char kThreeLine[] = "30000\n12345678\nABCD\n";
const char kThreeLineOutput[] = ":020000040003F7\n"
                                ":080000004E61BC004142434483\n"
                                ":00000001FF\n";
const char kUuidLine[] = "00112233-4455-6677-8899-AABBCCDDEEFF";
const char kPayload[] = "AAECAwQFBgcICQoLDA0ODxAREhM=";  // bytes 0 to 19

enum class Kind { exact, five_line };

struct Case {
    std::string name;
    std::string request;
    size_t size;
    int32_t result;
    Kind kind;
    std::string output;  // exact: the text expected before the zeros
};

std::string five_line(const std::string& code, const std::string& payload) {
    return "1000\n" + code + "\nXY\n" + kUuidLine + "\n" + payload + "\n";
}

std::vector<Case> cases() {
    const std::string three(kThreeLine);
    const std::string out(kThreeLineOutput);
    return {
        {"three-line", three, 57, 56, Kind::exact, out},
        {"three-line in 4096 bytes", three, 4096, 56, Kind::exact, out},
        {"three-line one byte short", three, 56, -8, Kind::exact, out.substr(0, 44)},
        {"five-line with payload", five_line("00000042", kPayload), 4096, 1220 + 40 + 24,
         Kind::five_line, ""},
        {"five-line, empty payload", five_line("99999999", "="), 1157, 1156, Kind::five_line, ""},
        {"five-line, length record does not fit", five_line("00000001", kPayload), 1200, -6,
         Kind::five_line, ""},
        {"one newline", "30000\n12345678", 64, -1, Kind::exact, ""},
        {"bad base address", "zz\n1\nA\n", 64, -2, Kind::exact, ""},
        {"setup code too large", "0\n100000000\nA\n", 64, -3, Kind::exact, ""},
        {"setup ID too long", "0\n1\nABCDE\n", 64, -4, Kind::exact, ""},
        {"bad UUID", "0\n1\nA\n0011-22\n=\n", 64, -5, Kind::exact, ""},
        {"invalid payload", five_line("1", "QU!D"), 256, -6, Kind::exact, ""},
        {"image leaves its segment", "FFF9\n1\nA\n", 64, -2, Kind::exact, ""},
    };
}

std::vector<uint8_t> buffer_for(const Case& c) {
    // The tail behind the request's zero is not zero, so a refusal that
    // touched it would show.
    std::vector<uint8_t> buffer(c.size, 0x7E);
    std::memcpy(buffer.data(), c.request.c_str(), std::min(c.request.size() + 1, c.size));
    return buffer;
}

struct FiveLineOutput {
    std::vector<uint8_t> salt;
    std::vector<uint8_t> verifier;
    int32_t setup_code;
};

// Checks one result; returns what went wrong, or "" when all is right.
std::string check(const Case& c, const std::vector<uint8_t>& before,
                  const std::vector<uint8_t>& after, int32_t result,
                  std::vector<FiveLineOutput>* five_line_outputs) {
    if (result != c.result) {
        return "result " + std::to_string(result) + ", expected " + std::to_string(c.result);
    }
    std::string why;
    if (!image_contract::check_call(before.data(), after.data(), after.size(), result, &why)) {
        return why;
    }
    if (c.kind == Kind::exact) {
        std::vector<uint8_t> expected = before;
        if (result >= 0 || result < -6 || !c.output.empty()) {
            expected.assign(c.size, 0);
            std::memcpy(expected.data(), c.output.data(), c.output.size());
        }
        return after == expected ? "" : "output differs from the expected bytes";
    }
    std::vector<image_contract::Record> records;
    const size_t text_length = strnlen(reinterpret_cast<const char*>(after.data()), after.size());
    if (!image_contract::parse_records(reinterpret_cast<const char*>(after.data()), text_length,
                                       &records, &why)) {
        return why;
    }
    const auto& setup = records.at(1).data;
    const std::vector<uint8_t> id = {setup[4], setup[5], setup[6], setup[7]};
    if (id != std::vector<uint8_t>{'X', 'Y', 0, 0}) return "setup ID bytes differ";
    if (records.at(0).data != std::vector<uint8_t>{0x00, 0x00}) return "extended address differs";
    if (records.at(1).address != 0x1000) return "setup record address differs";
    FiveLineOutput block;
    block.setup_code = static_cast<int32_t>(setup[0] | setup[1] << 8 | setup[2] << 16 |
                                            static_cast<uint32_t>(setup[3]) << 24);
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < 27; ++i) {
        bytes.insert(bytes.end(), records.at(i).data.begin(), records.at(i).data.end());
    }
    block.salt.assign(bytes.begin(), bytes.begin() + 16);
    block.verifier.assign(bytes.begin() + 16, bytes.end());
    five_line_outputs->push_back(block);
    if (result > 0 && c.request.find(kPayload) != std::string::npos) {
        std::vector<uint8_t> uuid = records.at(27).data;
        const std::vector<uint8_t> reversed = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                                               0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
        if (uuid != reversed) return "instance UUID bytes differ";
        if (records.at(28).data != std::vector<uint8_t>{20, 0, 0, 0})
            return "payload length differs";
        std::vector<uint8_t> payload = records.at(29).data;
        payload.insert(payload.end(), records.at(30).data.begin(), records.at(30).data.end());
        for (size_t i = 0; i < payload.size(); ++i) {
            if (payload[i] != i) return "payload bytes differ";
        }
    }
    return "";
}

struct ThreadResult {
    std::vector<std::string> failures;
    std::vector<FiveLineOutput> five_line_outputs;
    int calls = 0;
};

TEST(ConcurrencyTest, SixteenThreadsMixingFormsAndRefusals) {
    const std::vector<Case> all = cases();
    std::vector<ThreadResult> results(kThreads);
    default_allocator.store(nullptr);
    testing::internal::CaptureStdout();
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ThreadResult& mine = results[static_cast<size_t>(t)];
            start.arrive_and_wait();
            // Each thread walks the cases from its own starting point, so
            // that different forms run side by side.
            for (size_t i = 0; i < kRounds * all.size(); ++i) {
                const Case& c = all[(i + static_cast<size_t>(t) * 3) % all.size()];
                const std::vector<uint8_t> before = buffer_for(c);
                std::vector<uint8_t> buffer = before;
                const int32_t result = GenStaticHexStr(reinterpret_cast<char*>(buffer.data()),
                                                       static_cast<int32_t>(buffer.size()));
                ++mine.calls;
                const std::string why = check(c, before, buffer, result, &mine.five_line_outputs);
                if (!why.empty()) mine.failures.push_back(c.name + ": " + why);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // No call failed to make its verifier block, so none printed anything.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    std::set<std::vector<uint8_t>> salts;
    size_t five_line_count = 0;
    for (int t = 0; t < kThreads; ++t) {
        const ThreadResult& r = results[static_cast<size_t>(t)];
        EXPECT_EQ(r.calls, static_cast<int>(kRounds * all.size()));
        for (const auto& failure : r.failures) ADD_FAILURE() << "thread " << t << ": " << failure;
        for (const auto& block : r.five_line_outputs) {
            // g++ 12 at -O3 reports a false -Wstringop-overread in the
            // vector comparison that std::set inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
            salts.insert(block.salt);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            ++five_line_count;
        }
    }
    EXPECT_EQ(default_allocator.load(), &heap_allocator);
    // Every call drew its own salt.
    EXPECT_EQ(salts.size(), five_line_count);
    EXPECT_EQ(five_line_count, static_cast<size_t>(kThreads * kRounds * 3));

#ifdef STATICHEX_HAVE_ORACLES
    // Each verifier is g^x mod N of its own salt and the request's code.
    static const uint8_t identity[] = {'P', 'a', 'i', 'r', '-', 'S', 'e', 't', 'u', 'p'};
    for (const ThreadResult& r : results) {
        for (const auto& block : r.five_line_outputs) {
            char password[16];
            std::snprintf(password, sizeof password, "%03d-%02d-%03d", block.setup_code / 100000,
                          block.setup_code / 1000 % 100, block.setup_code % 1000);
            const std::vector<uint8_t> p(password, password + 10);
            EXPECT_EQ(oracle::verifier(block.salt, identity, p).padded(384), block.verifier)
                << "setup code " << block.setup_code;
        }
    }
#endif
}

}  // namespace
