// SPDX-License-Identifier: MIT
// statichex_layout.h, the firmware's reader, against images the library
// writes: each image's records are laid into a flash array filled with the
// erased value, as a programmer leaves it, and the reader must find the
// request's own values at their places. Then single-byte faults in such a
// flash, each refused with its result.
#include "statichex_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image_layout.h"
#include "image_test_support.h"
#include "statichex.h"

namespace {

// The header is a copy of the library's layout for firmware that cannot
// include the library's headers: every constant must equal the library's.
static_assert(STATICHEX_LAYOUT_SETUP_CODE_OFFSET == IMAGE_SETUP_CODE_OFFSET);
static_assert(STATICHEX_LAYOUT_SETUP_ID_OFFSET == IMAGE_SETUP_ID_OFFSET);
static_assert(STATICHEX_LAYOUT_SALT_OFFSET == IMAGE_SRP_SALT_OFFSET);
static_assert(STATICHEX_LAYOUT_VERIFIER_OFFSET == IMAGE_SRP_VERIFIER_OFFSET);
static_assert(STATICHEX_LAYOUT_UUID_OFFSET == IMAGE_INSTANCE_UUID_OFFSET);
static_assert(STATICHEX_LAYOUT_PAYLOAD_LENGTH_OFFSET == IMAGE_PAYLOAD_LENGTH_OFFSET);
static_assert(STATICHEX_LAYOUT_PAYLOAD_OFFSET == IMAGE_PAYLOAD_OFFSET);
static_assert(STATICHEX_LAYOUT_SALT_SIZE == sizeof(StaticDataImage::srp_salt));
static_assert(STATICHEX_LAYOUT_VERIFIER_SIZE == sizeof(StaticDataImage::srp_verifier));
static_assert(STATICHEX_LAYOUT_UUID_SIZE == sizeof(StaticDataImage::instance_uuid));
static_assert(STATICHEX_LAYOUT_PAYLOAD_MAX == PAYLOAD_BYTES_MAX);
static_assert(STATICHEX_LAYOUT_SETUP_CODE_MAX == static_cast<uint32_t>(SETUP_CODE_MAX));
static_assert(STATICHEX_LAYOUT_SPAN_THREE_LINE ==
              hex_image_last_offset(HEX_IMAGE_THREE_LINE, 0) + 1);
static_assert(STATICHEX_LAYOUT_SPAN_FIVE_LINE == hex_image_last_offset(HEX_IMAGE_FIVE_LINE, 0) + 1);
static_assert(STATICHEX_LAYOUT_SPAN_MAX ==
              hex_image_last_offset(HEX_IMAGE_FIVE_LINE, PAYLOAD_BYTES_MAX) + 1);

constexpr uint32_t REGION = STATICHEX_LAYOUT_SPAN_MAX + 64;  // room behind the largest image

// A request and what the firmware must read from its image.
struct ImageCase {
    const char* name;
    const char* request;
    uint32_t base;
    uint32_t setup_code;
    const char* setup_id;
    bool five_line;
    const char* uuid_hex;   // text order, 32 digits, or "" without a payload
    size_t payload_length;  // the payload is bytes 0, 1, 2, ... (base64 below)
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

// Standard base64 without padding: 767 bytes take the largest token the
// request allows, 1023 characters.
std::string base64(const std::vector<uint8_t>& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{bytes[i + 1]} << 8;
        if (i + 2 < bytes.size()) v |= bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (i + 1 < bytes.size()) out += alphabet[v >> 6 & 63];
        if (i + 2 < bytes.size()) out += alphabet[v & 63];
    }
    return out;
}

std::vector<uint8_t> counting_bytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

const ImageCase IMAGE_CASES[] = {
    {"ThreeLine", "00030000\n12345678\n7QXV\n", 0x30000, 12345678, "7QXV", false, "", 0},
    {"ThreeLineCodeZeroShortId", "0800F000\n0\nA\n", 0x0800F000, 0, "A", false, "", 0},
    {"FiveLineNoPayload", "20001000\n99999999\nAB\n6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n=\n",
     0x20001000, 99999999, "AB", true, "", 0},
    {"FiveLine17", "30000\n31415926\nXYZ\n6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n", 0x30000,
     31415926, "XYZ", true, "6F2C1D8A3B4E4C5D9E8F0A1B2C3D4E5F", 17},
    {"FiveLineLargest", "0801F000\n00000042\nZZZZ\n00112233-4455-6677-8899-AABBCCDDEEFF\n",
     0x0801F000, 42, "ZZZZ", true, "00112233445566778899AABBCCDDEEFF", PAYLOAD_BYTES_MAX},
};

// The library's image of c laid into a flash region of REGION bytes at the
// base address, every byte no record writes left at erased.
std::vector<uint8_t> flash_of(const ImageCase& c, uint8_t erased) {
    std::string request = c.request;
    if (c.payload_length > 0) request += base64(counting_bytes(c.payload_length)) + "\n";
    std::vector<char> buffer(4096, '\0');
    std::memcpy(buffer.data(), request.data(), request.size());
    const int32_t rc = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
    EXPECT_GT(rc, 0) << c.name;
    std::vector<ReadRecord> records;
    EXPECT_TRUE(read_hex_records(std::string(buffer.data(), rc > 0 ? rc : 0), &records));
    std::vector<uint8_t> flash(REGION, erased);
    uint32_t upper = 0;
    for (const ReadRecord& r : records) {
        if (r.type == 0x04) upper = uint32_t{r.data[0]} << 24 | uint32_t{r.data[1]} << 16;
        if (r.type != 0x00) continue;
        const uint32_t address = upper | r.address;
        EXPECT_GE(address, c.base);
        EXPECT_LE(address - c.base + r.data.size(), REGION);
        std::memcpy(flash.data() + (address - c.base), r.data.data(), r.data.size());
    }
    return flash;
}

std::vector<uint8_t> uuid_bytes(const char* hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        out.push_back(static_cast<uint8_t>(hex_nibble(hex[i]) << 4 | hex_nibble(hex[i + 1])));
    }
    return out;
}

class LayoutReaderOnImages : public testing::TestWithParam<ImageCase> {};

TEST_P(LayoutReaderOnImages, FindsTheRequestsValuesForBothErasedValues) {
    const ImageCase& c = GetParam();
    for (const uint8_t erased : {uint8_t{0xFF}, uint8_t{0x00}}) {
        SCOPED_TRACE(erased);
        const std::vector<uint8_t> flash = flash_of(c, erased);
        StatichexStaticData d;
        ASSERT_EQ(statichex_layout_read(flash.data(), flash.size(), erased, &d),
                  STATICHEX_LAYOUT_OK);
        EXPECT_EQ(d.setup_code, c.setup_code);
        EXPECT_STREQ(d.setup_id, c.setup_id);
        EXPECT_EQ(d.has_verifier != 0, c.five_line);
        EXPECT_EQ(d.salt, c.five_line ? flash.data() + 0x100 : nullptr);
        EXPECT_EQ(d.verifier, c.five_line ? flash.data() + 0x110 : nullptr);
        EXPECT_EQ(d.has_payload != 0, c.payload_length > 0);
        EXPECT_EQ(d.payload_length, c.payload_length);
        if (c.payload_length > 0) {
            const std::vector<uint8_t> uuid = uuid_bytes(c.uuid_hex);
            EXPECT_EQ(std::vector<uint8_t>(d.instance_uuid, d.instance_uuid + 16), uuid);
            EXPECT_EQ(std::vector<uint8_t>(d.payload, d.payload + d.payload_length),
                      counting_bytes(c.payload_length));
        }
        // The smallest region that holds the image reads the same.
        const size_t span = c.payload_length > 0
                                ? STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(c.payload_length)
                                : (c.five_line ? STATICHEX_LAYOUT_SPAN_FIVE_LINE
                                               : STATICHEX_LAYOUT_SPAN_THREE_LINE);
        EXPECT_EQ(statichex_layout_read(flash.data(), span, erased, &d), STATICHEX_LAYOUT_OK);
        if (span > 8) {
            EXPECT_EQ(statichex_layout_read(flash.data(), span - 1, erased, &d),
                      STATICHEX_LAYOUT_INCOMPLETE);
        }
        // Read with the other erased value, the unwritten bytes are data.
        EXPECT_NE(statichex_layout_read(flash.data(), flash.size(), erased ^ 0xFF, &d),
                  STATICHEX_LAYOUT_OK);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, LayoutReaderOnImages, testing::ValuesIn(IMAGE_CASES),
                         [](const testing::TestParamInfo<ImageCase>& info) {
                             return std::string(info.param.name);
                         });

// One byte of a good flash changed, and the check that must refuse it.
struct FlashFault {
    const char* name;
    size_t image;  // index into IMAGE_CASES
    uint32_t offset;
    int value;  // -1: the erased value
    int expected;
};

void PrintTo(const FlashFault& f, std::ostream* os) { *os << f.name; }

const FlashFault FLASH_FAULTS[] = {
    // 12345678 = 0x00BC614E; its top byte 06 makes 113008974.
    {"CodeAboveEightDigits", 0, 0x003, 0x06, STATICHEX_LAYOUT_SETUP_CODE},
    {"IdEmpty", 0, 0x004, 0x00, STATICHEX_LAYOUT_SETUP_ID},
    {"IdByteAfterItsZero", 1, 0x006, 'B', STATICHEX_LAYOUT_SETUP_ID},
    {"FirstGapByte", 0, 0x008, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"LastGapByteBeforeSalt", 2, 0x0FF, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"FirstByteBehindVerifier", 2, 0x290, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"LastByteBeforeUuid", 3, 0x2FF, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"ByteBehindPayload", 3, 0x314 + 17, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"PayloadByteWithoutUuid", 2, 0x314, 0x5A, STATICHEX_LAYOUT_STRAY_DATA},
    {"UuidWithoutVerifier", 0, 0x300, 0x5A, STATICHEX_LAYOUT_INCOMPLETE},
    {"PayloadLength768", 4, 0x310, 0x00, STATICHEX_LAYOUT_PAYLOAD_LENGTH},  // 767 = 0x2FF
    {"PayloadLengthZero", 3, 0x310, 0x00, STATICHEX_LAYOUT_PAYLOAD_LENGTH},
};

class LayoutReaderFaults : public testing::TestWithParam<FlashFault> {};

TEST_P(LayoutReaderFaults, RefusesTheFaultyFlash) {
    const FlashFault& f = GetParam();
    std::vector<uint8_t> flash = flash_of(IMAGE_CASES[f.image], 0xFF);
    StatichexStaticData d;
    ASSERT_EQ(statichex_layout_read(flash.data(), flash.size(), 0xFF, &d), STATICHEX_LAYOUT_OK);
    flash[f.offset] = static_cast<uint8_t>(f.value < 0 ? 0xFF : f.value);
    if (f.offset == 0x310 && f.image == 4) flash[0x311] = 0x03;  // 0x0300
    EXPECT_EQ(statichex_layout_read(flash.data(), flash.size(), 0xFF, &d), f.expected);
}

INSTANTIATE_TEST_SUITE_P(Faults, LayoutReaderFaults, testing::ValuesIn(FLASH_FAULTS),
                         [](const testing::TestParamInfo<FlashFault>& info) {
                             return std::string(info.param.name);
                         });

TEST(LayoutReader, RefusesNoDataAndReadsNothingPastSize) {
    StatichexStaticData d;
    EXPECT_EQ(statichex_layout_read(nullptr, 4096, 0xFF, &d), STATICHEX_LAYOUT_NO_DATA);
    const std::vector<uint8_t> flash = flash_of(IMAGE_CASES[0], 0xFF);
    EXPECT_EQ(statichex_layout_read(flash.data(), 7, 0xFF, &d), STATICHEX_LAYOUT_NO_DATA);
    // An exact heap block of 8 bytes: under AddressSanitizer a read past it
    // is reported.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[8]);
    std::memcpy(exact.get(), flash.data(), 8);
    EXPECT_EQ(statichex_layout_read(exact.get(), 8, 0xFF, &d), STATICHEX_LAYOUT_OK);
    EXPECT_EQ(d.has_verifier, 0);
}

}  // namespace
