// SPDX-License-Identifier: MIT
// The whole five-line output of GenStaticHexStr, compared with Intel HEX text
// built here independently: the verifier block is recomputed with GMP and
// libcrypto from the salt the output carries, and every record is formatted
// by the small writer below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "srp/srp_oracle.h"
#include "statichex.h"
#include "support/hex_record.h"
#include "support/test_heap.h"

namespace {

using oracle::Bytes;

using test_support::hex_record;

// Cuts data into records of up to 16 bytes, the last one shorter; empty data gives no record at
// all. The 400-byte salt and verifier block becomes 25 full records.
std::string run(uint32_t base, const Bytes& data, uint32_t offset) {
    std::string text;
    for (size_t at = 0; at < data.size(); at += 16) {
        const size_t n = std::min<size_t>(16, data.size() - at);
        // A data record carries only the low 16 bits of its address, so the cast drops the rest;
        // the type 04 record written first holds the upper half. With base 0x12341000 and offset
        // 0x314, the second chunk is at 0x1324.
        text += hex_record(static_cast<uint16_t>(base + offset + at), 0x00,
                           Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    return text;
}

// Low byte first: 99999999 is 0x05F5E0FF and gives FF E0 F5 05.
Bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// Takes two digits per byte; an odd digit at the end is ignored, and std::stoul throws on a pair
// that doesn't start with a hex digit.
Bytes hex_bytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

struct Request {
    const char* name;
    uint32_t base;
    uint32_t code;
    std::string id;            // four characters
    std::string uuid;          // 8-4-4-4-12
    std::string payload_text;  // base64
    Bytes payload;             // what it decodes to
};

// The code goes in as plain decimal without padding, so code 0 is the line "0", although the
// password hashed for it is "000-00-000".
std::string request_text(const Request& r) {
    char head[64];
    std::snprintf(head, sizeof head, "%08X\n%u\n", r.base, r.code);
    return std::string(head) + r.id + "\n" + r.uuid + "\n" + r.payload_text + "\n";
}

// The password form of the code, zero-padded to 3-2-3 digits: 31415926 splits into 314, 31415 %
// 100 = 15 and 926, giving "314-15-926".
std::string dashed_code(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%03u-%02u-%03u", code / 100000, code / 1000 % 100,
                  code % 1000);
    return text;
}

// The expected text, given the salt the output carries.
std::string expected_text(const Request& r, const Bytes& salt) {
    Bytes block = salt;
    // Padding to 384 bytes keeps the leading zeros of a small verifier, so the block is 400 bytes
    // for every salt and ends at offset 0x28F.
    const Bytes v = oracle::verifier(salt, oracle::bytes_of("Pair-Setup"),
                                     oracle::bytes_of(dashed_code(r.code)))
                        .padded(384);
    block.insert(block.end(), v.begin(), v.end());

    std::string text = hex_record(
        0, 0x04, {static_cast<uint8_t>(r.base >> 24), static_cast<uint8_t>(r.base >> 16)});
    // Eight bytes in a single record: the code as a little-endian number, then the four characters
    // of the id as they stand.
    Bytes setup = le32(r.code);
    setup.insert(setup.end(), r.id.begin(), r.id.end());
    text += run(r.base, setup, 0x000);
    text += run(r.base, block, 0x100);
    // A payload that decodes to nothing drops the UUID and the length too, not just the payload's
    // own records.
    if (!r.payload.empty()) {
        std::string digits;
        for (char c : r.uuid) {
            if (c != '-') digits += c;
        }
        Bytes uuid = hex_bytes(digits);
        // The UUID is stored last byte first: 00112233-...-DDEEFF begins with FF EE DD.
        std::reverse(uuid.begin(), uuid.end());
        text += run(r.base, uuid, 0x300);
        // The length gets a record of its own, and the payload starts a new one right behind it at
        // 0x314; the two are not merged into one 16-byte record.
        text += run(r.base, le32(static_cast<uint32_t>(r.payload.size())), 0x310);
        text += run(r.base, r.payload, 0x314);
    }
    return text + hex_record(0, 0x01, {});
}

// The salt is the data of the first verifier record, the third line.
Bytes salt_of(const std::string& output) {
    // Each pass moves to the character after the next newline, which skips the address record and
    // the setup record. Call this only on output already known to be good, since a missing newline
    // would wrap the position back to 0.
    size_t at = 0;
    for (int line = 0; line < 2; ++line) at = output.find('\n', at) + 1;
    // Nine characters precede the data: the colon, two digits of length, four of address and two
    // of type. The 32 digits after them are the 16 salt bytes.
    return hex_bytes(output.substr(at + 9, 32));
}

TEST(GenStaticHexStrOracleTest, FiveLineOutputIsTheIndependentlyBuiltText) {
    Bytes seventeen;
    // The values run from F0 to FF, and the seventeenth wraps to 00, so the payload fills one
    // record and spills a single zero byte into the next.
    for (uint8_t i = 0; i < 17; ++i) seventeen.push_back(static_cast<uint8_t>(0xF0 + i));
    const Request requests[] = {
        {"smallest code, three-byte payload",
         0x00030000,
         0,
         "ABCD",
         "00112233-4455-6677-8899-AABBCCDDEEFF",
         "QUJD",
         {0x41, 0x42, 0x43}},
        {"largest code, 17-byte payload, segment offset 0x1000", 0x12341000, 99999999, "Z9y8",
         "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "8PHy8/T19vf4+fr7/P3+/wA=", seventeen},
        {"payload decoding to nothing",
         0x00000000,
         31415926,
         "HK01",
         "DEADBEEF-0000-1111-2222-333344445555",
         "=",
         {}},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        const std::string request = request_text(r);
        // The buffer serves as both request and output. Its zero fill terminates the request,
        // which is copied without a terminator, and lets the loop below show that nothing was
        // written past the output.
        std::vector<char> buffer(4096, '\0');
        std::memcpy(buffer.data(), request.data(), request.size());
        testing::internal::CaptureStdout();
        const int32_t rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        const std::string output(buffer.data());
        ASSERT_GT(rc, 0);
        EXPECT_EQ(static_cast<size_t>(rc), output.size());
        for (size_t i = output.size(); i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
        EXPECT_EQ(output, expected_text(r, salt_of(output)));
        if (r.payload.empty()) {
            // 16 characters for the address record, 28 for the setup record, 25 * 44 = 1100 for
            // the block and 12 for the end record, newlines included.
            EXPECT_EQ(rc, 1156);
        }
    }
}

// Comparing with the expected text inside the loop ensures that the differing salts each belong to
// a correct verifier.
TEST(GenStaticHexStrOracleTest, SameRequestTwiceGivesDifferentSalts) {
    const Request r = {
        "repeat", 0x00030000,        12345678, "ABCD", "00112233-4455-6677-8899-AABBCCDDEEFF",
        "QUJD",   {0x41, 0x42, 0x43}};
    std::string outputs[2];
    for (std::string& output : outputs) {
        std::vector<char> buffer(4096, '\0');
        const std::string request = request_text(r);
        std::memcpy(buffer.data(), request.data(), request.size());
        ASSERT_GT(GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size())), 0);
        output = buffer.data();
        EXPECT_EQ(output, expected_text(r, salt_of(output)));
    }
    EXPECT_NE(salt_of(outputs[0]), salt_of(outputs[1]));
}

TEST(GenStaticHexStrOracleTest, FailingVerifierBlockLeavesTheBufferUnchanged) {
    const std::string request =
        "00030000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF\nQUJD\n";
    struct Case {
        const char* message;
        long failing_allocation;  // 0: the random source fails instead
    };
    for (const Case& tc :
         {Case{"Failed to set SRP params!", 0}, Case{"Failed to allocate SRP!", 1}}) {
        SCOPED_TRACE(tc.message);
        ScopedTestHeap heap;
        // A non-zero fill makes stray zero bytes visible as well; the request's terminator must
        // therefore be copied explicitly.
        std::vector<char> buffer(4096, '\x7F');
        std::memcpy(buffer.data(), request.c_str(), request.size() + 1);
        const std::vector<char> before = buffer;
        testing::internal::CaptureStdout();
        int32_t rc = 0;
        if (tc.failing_allocation == 0) {
            ScopedRandomSource failing = ScopedRandomSource::failing_after(2);
            rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
        } else {
            heap.fail_at(tc.failing_allocation);
            rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.message);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(buffer, before);
        // Blocks allocated before the failure must have been released by the time the call
        // returns.
        EXPECT_EQ(heap.live_blocks(), 0);
    }
}

}  // namespace
