#include "image/hex_reader.h"

#include <gtest/gtest.h>

#include <string>

using namespace statichex_tool;

namespace {

bool read_text(const std::string& text, HexMemory* memory, HexError* error) {
    return hex_read(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), memory,
                    error);
}

// ":" + bytes + checksum, for a record built here.
std::string record(uint8_t count, uint16_t address, uint8_t type, const std::string& data_hex) {
    char head[16];
    std::snprintf(head, sizeof head, "%02X%04X%02X", count, address, type);
    const std::string body = head + data_hex;
    unsigned sum = 0;
    for (size_t i = 0; i < body.size(); i += 2) sum += std::stoul(body.substr(i, 2), nullptr, 16);
    char checksum[4];
    std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return ":" + body + checksum + "\n";
}

const std::string END = ":00000001FF\n";

TEST(HexReader, MergesTouchingRunsInAnyOrder) {
    HexMemory memory;
    HexError error;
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
    EXPECT_EQ(error.column, 12u);
    EXPECT_TRUE(read_text(":00000001FF\r\n", &memory, &error));
    EXPECT_TRUE(memory.runs.empty());
}

}  // namespace
