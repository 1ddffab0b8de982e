// SPDX-License-Identifier: MIT
// The output read back by an independent Intel HEX reader, srec_cat: it
// checks every record's checksum, applies the extended linear address, and
// writes the bytes at their addresses into a binary file whose holes are
// filled with 0xA5, so that both the placed bytes and the ranges no record
// covers can be compared offset by offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_test_support.h"
#include "statichex.h"
#include "support/private_temp_dir.h"

#ifndef STATICHEX_SREC_CAT
#define STATICHEX_SREC_CAT ""
#endif

namespace {

// Returns the image bytes 0..span-1 from the base address as srec_cat reads
// the text, or an empty vector when srec_cat fails.
std::vector<uint8_t> read_back(const std::string& name, const std::string& text, uint32_t base,
                               uint32_t span) {
    const std::string hex_path = PrivateTempDir::get().file(name + ".hex");
    const std::string bin_path = PrivateTempDir::get().file(name + ".bin");
    if (hex_path.empty()) return {};
    {
        std::ofstream hex(hex_path, std::ios::binary);
        hex << text;
    }
    char range[96];
    std::snprintf(range, sizeof range, " -offset -0x%X -fill 0xA5 0 0x%X ", base, span);
    const std::string command = "\"" STATICHEX_SREC_CAT "\" \"" + hex_path + "\" -Intel" + range +
                                "-o \"" + bin_path + "\" -Binary";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream bin(bin_path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(bin)),
                               std::istreambuf_iterator<char>());
    std::remove(hex_path.c_str());
    std::remove(bin_path.c_str());
    return bytes;
}

class SrecCatOracle : public testing::Test {
   protected:
    void SetUp() override {
        if (std::string(STATICHEX_SREC_CAT).empty()) GTEST_SKIP() << "srec_cat not available";
    }
};

TEST_F(SrecCatOracle, ThreeLineRequestPlacesSetupCodeAndId) {
    ExactBuffer buffer(request_bytes("00031000\n87654321\nXY\n", "", 64));
    const int32_t rc = GenStaticHexStr(buffer.data(), buffer.length);
    ASSERT_EQ(rc, 56);
    const std::vector<uint8_t> image = read_back("three_line", buffer.text(), 0x31000, 0x100);
    ASSERT_EQ(image.size(), 0x100u);
    // 87654321 = 0x05397FB1, least significant byte first.
    const std::vector<uint8_t> head = {0xB1, 0x7F, 0x39, 0x05, 'X', 'Y', 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 8), head);
    for (size_t i = 8; i < image.size(); ++i) ASSERT_EQ(image[i], 0xA5) << "offset " << i;
}

TEST_F(SrecCatOracle, FiveLineImagePlacesEveryField) {
    uint8_t verifier[VERIFIER_BLOCK_SIZE];
    uint8_t uuid[INSTANCE_UUID_SIZE];
    uint8_t payload[PAYLOAD_BYTES_SIZE];
    for (int i = 0; i < VERIFIER_BLOCK_SIZE; ++i) verifier[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < INSTANCE_UUID_SIZE; ++i) uuid[i] = static_cast<uint8_t>(0xC0 + i);
    for (size_t i = 0; i < PAYLOAD_BYTES_SIZE; ++i) payload[i] = static_cast<uint8_t>(i * 13 + 1);

    const char id[SETUP_ID_FIELD_SIZE] = "ID";
    for (uint32_t n : {17u, 767u}) {
        const uint32_t base = 0x12341000;
        std::string buffer(4096, '\0');
        const int32_t rc = hex_write_image(buffer.data(), 4096, HEX_IMAGE_FIVE_LINE, base, -2, id,
                                           verifier, uuid, payload, n);
        ASSERT_GT(rc, 0);
        const uint32_t span = 0x314 + n + 0x10;
        const std::vector<uint8_t> image =
            read_back("five_line_" + std::to_string(n), buffer.substr(0, static_cast<size_t>(rc)),
                      base, span);
        ASSERT_EQ(image.size(), span);

        std::vector<int> want(span, 0xA5);
        const uint8_t setup[8] = {0xFE, 0xFF, 0xFF, 0xFF, 'I', 'D', 0, 0};
        for (int i = 0; i < 8; ++i) want[static_cast<size_t>(i)] = setup[i];
        for (int i = 0; i < VERIFIER_BLOCK_SIZE; ++i)
            want[0x100 + static_cast<size_t>(i)] = verifier[i];
        for (size_t i = 0; i < INSTANCE_UUID_SIZE; ++i) want[0x300 + i] = uuid[i];
        for (size_t i = 0; i < 4; ++i) want[0x310 + i] = static_cast<uint8_t>(n >> (8 * i));
        for (size_t i = 0; i < n; ++i) want[0x314 + i] = payload[i];
        for (size_t i = 0; i < span; ++i)
            ASSERT_EQ(image[i], want[i]) << "n " << n << " offset " << i;
    }
}

}  // namespace
