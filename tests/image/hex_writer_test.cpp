// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_test_support.h"

namespace {

TEST(HexChecksum, TwosComplementOfTheByteSum) {
    const uint8_t ela[] = {0x02, 0x00, 0x00, 0x04, 0x00, 0x03};  // ":020000040003F7"
    EXPECT_EQ(hex_checksum(ela, 6), 0xF7);
    const uint8_t eof[] = {0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(hex_checksum(eof, 4), 0xFF);
    const uint8_t wraps[] = {0xFF, 0x01};  // sum 0x100
    EXPECT_EQ(hex_checksum(wraps, 2), 0x00);
    EXPECT_EQ(hex_checksum(nullptr, 0), 0x00);
    // Only the low byte of the sum counts: 0x181 leaves 0x81, and 0x100 - 0x81 = 0x7F.
    const uint8_t many[] = {0x80, 0x80, 0x80, 0x01};  // 0x181
    EXPECT_EQ(hex_checksum(many, 4), 0x7F);
}

TEST(HexWriteRecord, NeedsOneSpareByteAndWritesNothingOtherwise) {
    const uint8_t eof[] = {0x00, 0x00, 0x00, 0x01, 0xFF};
    // Five bytes take 1 + 2*5 + 1 = 12 characters with the colon and the newline. A room of 12 is
    // therefore refused for want of the spare byte, and 13 is the smallest that works.
    for (int32_t room : {12, 13, 14}) {
        std::string buffer(20, '#');
        char* cursor = buffer.data();
        int32_t remaining = room;
        const int32_t rc = hex_write_record(&cursor, &remaining, eof, 5);
        if (room < 13) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(cursor, buffer.data());
            EXPECT_EQ(remaining, room);
            EXPECT_EQ(buffer, std::string(20, '#'));
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(cursor, buffer.data() + 12);
            // The spare byte is required but not used up: cursor and remaining both move by 12, so
            // the next record starts right after the newline.
            EXPECT_EQ(remaining, room - 12);
            EXPECT_EQ(buffer, ":00000001FF\n" + std::string(8, '#')) << "no terminator written";
        }
    }
}

TEST(HexWriteRecord, FormatsUppercaseAndRefusesBadRecordSizes) {
    // A full record is 4 header bytes, 16 data bytes and the checksum, 21 in all. The array has
    // one byte more, so that the call with size 22 below stays inside it.
    uint8_t record[HEX_RECORD_MAX_BYTES + 1] = {0x10, 0xAB, 0xCD, 0x00};
    for (int i = 0; i < 16; ++i) record[4 + i] = static_cast<uint8_t>(0xF0 + i);
    record[20] = hex_checksum(record, 20);
    std::string buffer(64, '\0');
    char* cursor = buffer.data();
    int32_t remaining = 64;
    // The text is 1 + 2*21 + 1 = 44 characters. The comparison below takes 45, to show that the
    // zero after the newline is still there.
    ASSERT_EQ(hex_write_record(&cursor, &remaining, record, 21), 0);
    // 0x10 + 0xAB + 0xCD + (0xF0 + ... + 0xFF) = 0x1100: checksum 00.
    EXPECT_EQ(buffer.substr(0, 45),
              ":10ABCD00F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF00\n" + std::string(1, '\0'));
    EXPECT_EQ(remaining, 64 - 44);
    // Four bytes would need only 10 characters and the spare one, and 20 are left, so this refusal
    // comes from the size and not from the room. A record has at least 5 bytes: count, two address
    // bytes, type and checksum.
    EXPECT_EQ(hex_write_record(&cursor, &remaining, record, 4), -1);
    EXPECT_EQ(hex_write_record(&cursor, &remaining, record, 22), -1);
    EXPECT_EQ(remaining, 64 - 44);
}

// A made-up verifier block, instance UUID and payload, distinct in every byte
// position, to follow each byte to its offset.
struct ImageValues {
    uint8_t verifier[VERIFIER_BLOCK_SIZE];
    uint8_t uuid[INSTANCE_UUID_SIZE];
    uint8_t payload[PAYLOAD_BYTES_SIZE];
    ImageValues() {
        // An odd multiplier runs through all 256 byte values before it repeats, so a byte shifted
        // by fewer than 256 places shows up as a mismatch.
        for (int i = 0; i < VERIFIER_BLOCK_SIZE; ++i) verifier[i] = static_cast<uint8_t>(i * 7 + 3);
        for (size_t i = 0; i < INSTANCE_UUID_SIZE; ++i) uuid[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 0; i < PAYLOAD_BYTES_SIZE; ++i)
            payload[i] = static_cast<uint8_t>(i * 13 + 1);
    }
};

// The room given to the writer is the string's own size, so a caller picks the length under test
// by sizing the buffer. The fixed setup code 12345678 is 0x00BC614E, which the image holds as 4E
// 61 BC 00.
int32_t write_five_line(std::string& buffer, const ImageValues& v, uint32_t base, uint32_t n) {
    return hex_write_image(buffer.data(), static_cast<int32_t>(buffer.size()), HEX_IMAGE_FIVE_LINE,
                           base, 12345678, ID_ABCD, v.verifier, v.uuid, v.payload, n);
}

// What the records of a result place where: image offset -> byte, from the
// records' own addresses relative to the low 16 bits of the base.
struct Placed {
    uint32_t offset;
    std::vector<uint8_t> data;
};

TEST(HexWriteImage, ThreeLineGolden) {
    std::string buffer(64, 'x');
    // The three-line form needs no verifier, UUID or payload, so null pointers must be accepted
    // for them here.
    const int32_t rc = hex_write_image(buffer.data(), 64, HEX_IMAGE_THREE_LINE, 0x00030000,
                                       12345678, ID_ABCD, nullptr, nullptr, nullptr, 0);
    // 16 characters for the address record, 28 for the 8-byte setup record and 12 for the end
    // record. The 8 bytes left of the 64 must change from 'x' to zero.
    ASSERT_EQ(rc, 56);
    EXPECT_EQ(buffer,
              ":020000040003F7\n:080000004E61BC004142434483\n:00000001FF\n" + std::string(8, '\0'));
}

struct FiveLineHexCase {
    uint32_t base;
    uint32_t payload_length;
};

void PrintTo(const FiveLineHexCase& c, std::ostream* os) {
    *os << "base 0x" << std::hex << std::uppercase << c.base << std::dec << ", payload "
        << c.payload_length;
}

std::string five_line_name(const testing::TestParamInfo<FiveLineHexCase>& info) {
    char name[48];
    std::snprintf(name, sizeof name, "Base%08XPayload%u", static_cast<unsigned>(info.param.base),
                  static_cast<unsigned>(info.param.payload_length));
    return name;
}

class HexWriteImageFiveLine : public testing::TestWithParam<FiveLineHexCase> {};

TEST_P(HexWriteImageFiveLine, RecordSequenceAddressesAndLength) {
    const FiveLineHexCase c = GetParam();
    const ImageValues v;
    std::string buffer(4096, '#');
    const int32_t rc = write_five_line(buffer, v, c.base, c.payload_length);

    const uint32_t n = c.payload_length;
    const int32_t expected =
        n == 0 ? 1156 : static_cast<int32_t>(1220 + 2 * n + 12 * ((n + 15) / 16));
    ASSERT_EQ(rc, expected);
    EXPECT_EQ(rc, hex_image_text_length(HEX_IMAGE_FIVE_LINE, n));
    EXPECT_EQ(buffer.find('\0'), static_cast<size_t>(rc));
    EXPECT_EQ(buffer.find_first_not_of('\0', static_cast<size_t>(rc)), std::string::npos);

    std::vector<ReadRecord> records;
    ASSERT_TRUE(read_hex_records(buffer.substr(0, static_cast<size_t>(rc)), &records));
    const size_t payload_records = (n + 15) / 16;
    ASSERT_EQ(records.size(), 2 + 25 + (n > 0 ? 2 + payload_records : 0) + 1);

    EXPECT_EQ(records[0].type, HEX_RECORD_EXTENDED_LINEAR_ADDRESS);
    EXPECT_EQ(records[0].address, 0);
    EXPECT_EQ(records[0].data, (std::vector<uint8_t>{static_cast<uint8_t>(c.base >> 24),
                                                     static_cast<uint8_t>(c.base >> 16)}));
    EXPECT_EQ(records.back().type, HEX_RECORD_END_OF_FILE);
    EXPECT_EQ(records.back().count, 0);
    EXPECT_EQ(records.back().address, 0);

    // Every data record, in order, with the offset it must have.
    std::vector<Placed> want;
    want.push_back({0x000, {0x4E, 0x61, 0xBC, 0x00, 'A', 'B', 'C', 'D'}});
    for (uint32_t i = 0; i < 25; ++i) {
        want.push_back(
            {0x100 + 16 * i, std::vector<uint8_t>(v.verifier + 16 * i, v.verifier + 16 * i + 16)});
    }
    if (n > 0) {
        want.push_back({0x300, std::vector<uint8_t>(v.uuid, v.uuid + 16)});
        want.push_back({0x310, {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0}});
        for (uint32_t o = 0; o < n; o += 16) {
            const uint32_t k = std::min<uint32_t>(16, n - o);
            want.push_back({0x314 + o, std::vector<uint8_t>(v.payload + o, v.payload + o + k)});
        }
    }
    ASSERT_EQ(records.size(), want.size() + 2);
    for (size_t i = 0; i < want.size(); ++i) {
        const ReadRecord& r = records[i + 1];
        EXPECT_EQ(r.type, HEX_RECORD_DATA) << i;
        EXPECT_EQ(r.address, (c.base + want[i].offset) & 0xFFFF) << "record " << i;
        EXPECT_EQ(r.data, want[i].data) << "record " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexWriteImageFiveLine,
    testing::Values(FiveLineHexCase{0x00031000, 0}, FiveLineHexCase{0x00031000, 1},
                    FiveLineHexCase{0x00031000, 16}, FiveLineHexCase{0x00031000, 17},
                    FiveLineHexCase{0x00031000, 767}, FiveLineHexCase{0xABCD0000, 32},
                    FiveLineHexCase{0xFFFFF9ED, 767}, FiveLineHexCase{0x0000FD70, 0}),
    five_line_name);

TEST(HexWriteImage, LowBits0x1000GiveTheDocumentedAddresses) {
    const ImageValues v;
    std::string buffer(4096, '\0');
    ASSERT_GT(write_five_line(buffer, v, 0x20001000, 17), 0);
    std::vector<ReadRecord> r;
    ASSERT_TRUE(read_hex_records(buffer.substr(0, buffer.find('\0')), &r));
    ASSERT_EQ(r.size(), 32u);
    EXPECT_EQ(r[0].data, (std::vector<uint8_t>{0x20, 0x00}));
    EXPECT_EQ(r[1].address, 0x1000);
    EXPECT_EQ(r[2].address, 0x1100);
    EXPECT_EQ(r[26].address, 0x1280);
    EXPECT_EQ(r[27].address, 0x1300);
    EXPECT_EQ(r[28].address, 0x1310);
    EXPECT_EQ(r[29].address, 0x1314);
    EXPECT_EQ(r[29].count, 16);
    EXPECT_EQ(r[30].address, 0x1324);
    EXPECT_EQ(r[30].count, 1);
}

// For every buffer length up to the one that fits, the code is that of the
// first record without room (its characters plus one spare byte), and the
// buffer holds the records before it, then zeros.
TEST(HexWriteImage, EveryTooSmallLengthReportsTheRecordThatDidNotFit) {
    const ImageValues v;
    const uint32_t n = 17;
    std::string full(4096, '\0');
    const int32_t text_length = write_five_line(full, v, 0x00031000, n);
    ASSERT_EQ(text_length, hex_image_text_length(HEX_IMAGE_FIVE_LINE, n));

    // Record i ends at ends[i]; codes[i] is the code reported when it fails.
    std::vector<size_t> ends;
    // Once no newline is left, find returns npos, which is larger than text_length and ends the
    // loop.
    for (size_t pos = full.find('\n'); pos < static_cast<size_t>(text_length);
         pos = full.find('\n', pos + 1)) {
        ends.push_back(pos + 1);
    }
    // One code per record in writing order: address, setup, 25 verifier records, UUID, length, two
    // payload records for 17 bytes, end.
    std::vector<int32_t> codes = {-2, -3};
    codes.insert(codes.end(), 25, -4);
    codes.insert(codes.end(), {-5, -6, -7, -7, -8});
    ASSERT_EQ(ends.size(), codes.size());

    for (int32_t length = 1; length <= text_length + 1; ++length) {
        std::string buffer(static_cast<size_t>(length), '#');
        const int32_t rc = write_five_line(buffer, v, 0x00031000, n);
        size_t written = 0;
        int32_t expected = text_length;
        for (size_t i = 0; i < ends.size(); ++i) {
            // The first record ends at 16, so a length of 16 gives -2 with nothing kept, while 17
            // keeps that record and gives -3. Unlike a refusal of the arguments, which also
            // returns -2, running out of room leaves the buffer zeroed.
            if (ends[i] + 1 > static_cast<size_t>(length)) {
                expected = codes[i];
                break;
            }
            written = ends[i];
        }
        ASSERT_EQ(rc, expected) << "length " << length;
        ASSERT_EQ(buffer.substr(0, written), full.substr(0, written)) << "length " << length;
        ASSERT_EQ(buffer.find_first_not_of('\0', written), std::string::npos)
            << "length " << length;
    }
}

TEST(HexWriteImage, BufferSizesOfTheContract) {
    const ImageValues v;
    // Each form is tried at its text length plus one, which fits, and at the bare text length,
    // where just the end record lacks its spare byte and the code is -8.
    struct Size {
        HexImageForm form;
        uint32_t n;
        int32_t length;
        int32_t rc;
    } sizes[] = {
        {HEX_IMAGE_THREE_LINE, 0, 57, 56},      {HEX_IMAGE_THREE_LINE, 0, 56, -8},
        {HEX_IMAGE_FIVE_LINE, 0, 1157, 1156},   {HEX_IMAGE_FIVE_LINE, 0, 1156, -8},
        {HEX_IMAGE_FIVE_LINE, 767, 3331, 3330}, {HEX_IMAGE_FIVE_LINE, 767, 3330, -8},
        {HEX_IMAGE_FIVE_LINE, 767, 4096, 3330},
    };
    for (const Size& s : sizes) {
        std::string buffer(static_cast<size_t>(s.length), '#');
        EXPECT_EQ(hex_write_image(buffer.data(), s.length, s.form, 0x00030000, 1, ID_AB, v.verifier,
                                  v.uuid, v.payload, s.n),
                  s.rc)
            << "length " << s.length;
    }
}

// An image that would run past its 64 KiB segment is refused with -2 before
// a byte is written: the one extended linear address record could not place
// it.
TEST(HexWriteImage, RefusesAnImageCrossingItsSegmentUntouched) {
    const ImageValues v;
    struct Crossing {
        HexImageForm form;
        uint32_t n;
        // This is 0x10000 minus the image's span. The setup fields span 8 bytes, the verifier
        // block ends at 0x290, and n payload bytes end at 0x314 + n, so n = 1 gives 0x10000 -
        // 0x315 = 0xFCEB.
        uint32_t last_fitting_low_bits;
    } cases[] = {
        {HEX_IMAGE_THREE_LINE, 0, 0xFFF8},
        {HEX_IMAGE_FIVE_LINE, 0, 0xFD70},
        {HEX_IMAGE_FIVE_LINE, 1, 0xFCEB},
        {HEX_IMAGE_FIVE_LINE, 767, 0xF9ED},
    };
    for (const Crossing& c : cases) {
        for (uint32_t high : {0x00000000u, 0x7FFF0000u}) {
            std::string buffer(4096, '#');
            EXPECT_GT(hex_write_image(buffer.data(), 4096, c.form, high + c.last_fitting_low_bits,
                                      0, ID_A, v.verifier, v.uuid, v.payload, c.n),
                      0);
            // The last step brings the low bits to 0xFFFF, the highest start in the segment,
            // without carrying into the high half.
            for (uint32_t over : {1u, 2u, 0xFFFFu - c.last_fitting_low_bits}) {
                std::string untouched(4096, '#');
                EXPECT_EQ(hex_write_image(untouched.data(), 4096, c.form,
                                          high + c.last_fitting_low_bits + over, 0, ID_A,
                                          v.verifier, v.uuid, v.payload, c.n),
                          -2);
                EXPECT_EQ(untouched, std::string(4096, '#'));
            }
        }
    }
}

TEST(HexWriteImage, RefusesBadArgumentsUntouched) {
    const ImageValues v;
    std::string buffer(4096, '#');
    EXPECT_EQ(hex_write_image(nullptr, 64, HEX_IMAGE_THREE_LINE, 0, 0, ID_A, nullptr, nullptr,
                              nullptr, 0),
              -2);
    EXPECT_EQ(hex_write_image(buffer.data(), 0, HEX_IMAGE_THREE_LINE, 0, 0, ID_A, nullptr, nullptr,
                              nullptr, 0),
              -2);
    EXPECT_EQ(hex_write_image(buffer.data(), -5, HEX_IMAGE_THREE_LINE, 0, 0, ID_A, nullptr, nullptr,
                              nullptr, 0),
              -2);
    // The count is one more than the payload array holds, so it must be refused before the payload
    // is read.
    EXPECT_EQ(hex_write_image(buffer.data(), 4096, HEX_IMAGE_FIVE_LINE, 0, 0, ID_A, v.verifier,
                              v.uuid, v.payload, PAYLOAD_BYTES_SIZE + 1),
              -2);
    EXPECT_EQ(buffer, std::string(4096, '#'));
}

TEST(HexWriteImage, SetupCodeIsTwosComplementAndIdBytesAsGiven) {
    struct Setup {
        int32_t code;
        // Five bytes are passed, but the record has room for four after the setup code.
        const char id[5];
        const char* record;
    } cases[] = {
        {0, {'A', 0, 0, 0, 0}, ":080000000000000041000000B7\n"},
        {99999999, {'Z', '9', 'z', 0, 0}, ":08000000FFE0F5055A397A0012\n"},
    };
    for (const Setup& s : cases) {
        std::string buffer(64, '\0');
        ASSERT_EQ(hex_write_image(buffer.data(), 64, HEX_IMAGE_THREE_LINE, 0, s.code, s.id, nullptr,
                                  nullptr, nullptr, 0),
                  56);
        // Skips the 16 characters of the address record and takes the 28 of the setup record.
        // 99999999 = 0x05F5E0FF appears as FFE0F505, and the lower-case 'z' stays 0x7A.
        EXPECT_EQ(buffer.substr(16, 28), s.record);
    }
}

}  // namespace
