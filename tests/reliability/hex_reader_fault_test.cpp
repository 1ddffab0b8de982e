// SPDX-License-Identifier: MIT
// Regression tests for faults the hex_reader fuzz target found in the
// command-line tool's Intel HEX reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "statichex/image/hex_reader.h"

using namespace statichex_tool;

namespace {

bool read(std::string_view text, HexMemory* memory, HexError* error) {
    return hex_read(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        memory, error);
}

// A data record with no data bytes writes no byte: it must neither leave an
// empty run in the image nor make a later record at its address overlap.
TEST(HexReaderFaultTest, EmptyDataRecordWritesNothing) {
    HexMemory memory;
    HexError error;
    ASSERT_TRUE(read(":0000000000\n:0100000001FE\n:00000001FF\n", &memory, &error))
        << error.line << ": " << error.rule;
    ASSERT_EQ(memory.runs.size(), 1u);
    EXPECT_EQ(memory.runs.begin()->first, 0u);
    EXPECT_EQ(memory.runs.begin()->second, std::vector<uint8_t>{0x01});

    ASSERT_TRUE(read(":00020000FE\n:00000001FF\n", &memory, &error)) << error.rule;
    EXPECT_TRUE(memory.runs.empty());
    EXPECT_FALSE(hex_memory_touches(memory, 0x0200, 1));
}

}  // namespace
