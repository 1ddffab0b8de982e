// SPDX-License-Identifier: MIT
#include "statichex/image/hex_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/hex_record.h"

using namespace statichex_tool;

namespace {

// Feeds short Intel HEX texts to hex_read and checks the memory it builds or the error it reports.
// Successful cases look at the merged runs, keyed by their first address, and query them through
// hex_memory_read and hex_memory_touches. Refused cases compare the line, column and rule left in
// HexError. Most texts are assembled by the record helper and closed with END, while the table of
// rules at the end uses literal records so that malformed ones can be written too.
bool read_text(const std::string& text, HexMemory* memory, HexError* error) {
    return hex_read(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), memory,
                    error);
}

// A record built here, its count the data's.
std::string record(uint8_t count, uint16_t address, uint8_t type, const std::string& data_hex) {
    // Two digits per byte. The count is only compared here and not passed on, and EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(count * 2u, data_hex.size());
    return test_support::hex_record_of_text(address, type, data_hex);
}

const std::string& END = test_support::HEX_END;

TEST(HexReader, MergesTouchingRunsInAnyOrder) {
    HexMemory memory;
    HexError error;
    // The third record fills 0x0E-0x0F, the gap between 0x10-0x11 and 0x0C-0x0D, so it has to join
    // a run on each side into one of six bytes. The byte at 0x20 touches nothing and stays a
    // second run.
    const std::string text = record(2, 0x0010, 0, "0304") + record(2, 0x000C, 0, "0001") +
                             record(2, 0x000E, 0, "0102") + record(1, 0x0020, 0, "FF") + END;
    ASSERT_TRUE(read_text(text, &memory, &error)) << error.rule;
    ASSERT_EQ(memory.runs.size(), 2u);
    EXPECT_EQ(memory.runs.at(0x0C), (std::vector<uint8_t>{0, 1, 1, 2, 3, 4}));
    uint8_t out[3] = {};
    EXPECT_TRUE(hex_memory_read(memory, 0x0E, out));
    EXPECT_EQ(out[2], 3);
    EXPECT_FALSE(hex_memory_read(memory, 0x10, std::span(out, 3)));  // runs past 0x11
    EXPECT_TRUE(hex_memory_touches(memory, 0x11, 100));
    // 0x12 plus 14 is 0x20, so the range ends at 0x1F and exactly fills the gap between the runs.
    // One byte more would touch the second run.
    EXPECT_FALSE(hex_memory_touches(memory, 0x12, 14));
}

TEST(HexReader, EmptyDataRecordLeavesNoRun) {
    HexMemory memory;
    HexError error;
    ASSERT_TRUE(
        read_text(record(0, 0x0010, 0, "") + record(1, 0x0010, 0, "01") + END, &memory, &error))
        << error.rule;
    ASSERT_EQ(memory.runs.size(), 1u);
    EXPECT_EQ(memory.runs.at(0x10), std::vector<uint8_t>{1});
}

TEST(HexReader, OverlapWithEitherNeighbourIsRefused) {
    struct Case {
        const char* name;
        std::string second;
    } cases[] = {
        {"into the previous run", record(2, 0x0011, 0, "0000")},
        {"over the next run", record(4, 0x000E, 0, "00000000")},
        {"the same byte", record(1, 0x0010, 0, "00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, since bytes kept from an earlier one could cause the overlap by
        // themselves.
        HexMemory memory;
        HexError error;
        EXPECT_FALSE(read_text(record(2, 0x0010, 0, "0102") + c.second + END, &memory, &error));
        EXPECT_EQ(error.line, 2u);
        EXPECT_NE(error.rule.find("overlaps"), std::string::npos);
    }
}

TEST(HexReader, TopOfTheAddressSpace) {
    HexMemory memory;
    HexError error;
    // The type 4 record supplies the upper 16 bits, so the data fills 0xFFFFFFF0 to 0xFFFFFFFF.
    // The address after the last byte is 2^32, which wraps to 0 in 32-bit arithmetic.
    const std::string text =
        record(2, 0, 4, "FFFF") + record(16, 0xFFF0, 0, std::string(32, 'A')) + END;
    ASSERT_TRUE(read_text(text, &memory, &error)) << error.rule;
    EXPECT_EQ(memory.runs.begin()->first, 0xFFFFFFF0u);
    uint8_t last = 0;
    EXPECT_TRUE(hex_memory_read(memory, 0xFFFFFFFF, std::span(&last, 1)));
    EXPECT_EQ(last, 0xAA);
    EXPECT_TRUE(hex_memory_touches(memory, 0xFFFFFFFF, 1));
}

TEST(HexReader, EmptyInputAndLoneCarriageReturn) {
    HexMemory memory;
    HexError error;
    EXPECT_FALSE(read_text("", &memory, &error));
    EXPECT_EQ(error.line, 1u);
    EXPECT_NE(error.rule.find("no end-of-file"), std::string::npos);
    EXPECT_FALSE(read_text(":00000001FF\r", &memory, &error));
    // The record takes 11 characters, so the carriage return is the twelfth. Followed by a line
    // feed, as below, it is accepted.
    EXPECT_EQ(error.column, 12u);
    EXPECT_TRUE(read_text(":00000001FF\r\n", &memory, &error));
    EXPECT_TRUE(memory.runs.empty());
}

// Each rule's exact report: line, column (0 for the whole record) and text,
// the hexadecimal values in it included. The records are literal text, their
// checksums summed by hand.
TEST(HexReader, EachRuleReportsItsLineColumnAndText) {
    // In the checksum case the bytes 01 00 00 00 01 sum to 02, whose two's complement is FE, and
    // the wrong FF starts at column 12. The byte count case also has a wrong checksum (F7 would
    // fit), so it pins that the count is reported first.
    const struct {
        const char* name;
        const char* text;
        size_t line;
        size_t column;
        const char* rule;
    } cases[] = {
        {"empty line", "\n:00000001FF\n", 1, 1, "empty line; a record begins with ':'"},
        {"no start code", "00000001FF\n", 1, 1, "the record does not begin with ':'"},
        // Digits are checked before their count: the stray one is named.
        {"bad digit in an odd line", ":00G\n", 1, 4, "not a hexadecimal digit"},
        {"odd digits", ":00000001F\n", 1, 0, "odd number of hexadecimal digits"},
        {"short record", ":00000001\n", 1, 0, "record shorter than 5 bytes"},
        {"byte count", ":0A000000FF01\n", 1, 2,
         "byte count 0A does not match the record's 1 data byte"},
        {"checksum", ":0100000001FF\n", 1, 12, "checksum FF should be FE"},
        {"record type", ":0000000000\r\n:00000002FE\r\n", 2, 8,
         "record type 02 is not 00, 01 or 04"},
        {"extended address of 1 byte", ":0100000400FB\n", 1, 0,
         "extended linear address record must have 2 data bytes and address 0000"},
        {"end of file with data", ":0100000100FE\n", 1, 0,
         "end-of-file record must have no data and address 0000"},
        {"past the segment", ":02FFFF00000000\n", 1, 0,
         "data record runs past the end of its 64 KiB segment"},
        {"overlap above the first segment", ":020000040003F7\n:02000400AABB95\n:01000500CC2E\n", 3,
         0, "data overlaps bytes written before, at 0x00030005"},
        {"text after the end of file", ":00000001FF\n:00000001FF\n", 2, 1,
         "text after the end-of-file record"},
        {"no end of file", ":0000000000\n", 1, 0, "no end-of-file record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HexMemory memory;
        HexError error;
        ASSERT_FALSE(read_text(c.text, &memory, &error));
        EXPECT_EQ(error.line, c.line);
        EXPECT_EQ(error.column, c.column);
        EXPECT_EQ(error.rule, c.rule);
    }
}

}  // namespace
