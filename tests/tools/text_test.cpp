// SPDX-License-Identifier: MIT
// The fixed-width number forms of common/text.h, against printf's "%0*X",
// "%0*x" and literal decimal text.
#include "statichex/common/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace statichex_tool;

namespace {

std::string printf_hex(uint32_t value, int digits, bool upper) {
    char text[32];
    std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, static_cast<unsigned>(value));
    return text;
}

// Widths from none to all eight digits, values from zero to all 32 bits:
// padding, the value's own length where it is longer than the width (never
// cut), and both cases of the letters.
TEST(HexFixed, MatchesPrintfForEveryWidthAndCase) {
    const uint32_t values[] = {0,          1,          0x9,        0xA,        0xF,
                               0x10,       0xAB,       0xFF,       0x100,      0xBEEF,
                               0x10000,    0x00030000, 0x0FFFFFFF, 0x10000000, 0x7FFFFFFF,
                               0x80000000, 0xDEADBEEF, 0xFFFFFFFF};
    for (const uint32_t value : values) {
        for (int digits = 0; digits <= 8; ++digits) {
            for (const bool upper : {true, false}) {
                EXPECT_EQ(hex_fixed(value, digits, upper), printf_hex(value, digits, upper))
                    << "value " << value << ", " << digits << " digits, upper " << upper;
            }
        }
    }
    EXPECT_EQ(hex_fixed(0xABCDEF, 8), "00ABCDEF");
    EXPECT_EQ(hex_fixed(0xABCDEF, 8, false), "00abcdef");
    EXPECT_EQ(hex_fixed(0x123, 2), "123");
}

TEST(DecimalFixed, PadsToTheWidthAndNeverCuts) {
    const struct {
        size_t value;
        int digits;
        const char* text;
    } cases[] = {
        {0, 4, "0000"},
        {7, 4, "0007"},
        {42, 4, "0042"},
        {999, 4, "0999"},
        {1000, 4, "1000"},
        {9999, 4, "9999"},
        {10000, 4, "10000"},
        {123456, 4, "123456"},
        {0, 0, "0"},
        {5, 1, "5"},
        {5, 0, "5"},
        {1, 8, "00000001"},
        {4294967295u, 4, "4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_fixed(c.value, c.digits), c.text)
            << "value " << c.value << ", " << c.digits << " digits";
    }
}

}  // namespace

// Each text of the block comes back as it was set, the others kept, empty
// ones included; a copy owns a block of its own; a text over 65,535 bytes
// is cut there.
TEST(PackedTexts, EachTextComesBackAndTheOthersStay) {
    PackedTexts<3> texts;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(texts.get(k), "");
    texts.set(1, "AB");
    texts.set(2, "0001-lamp.hex");
    texts.set(0, std::string("lamp\0one", 8));
    EXPECT_EQ(texts.get(0), std::string_view("lamp\0one", 8));
    EXPECT_EQ(texts.get(1), "AB");
    EXPECT_EQ(texts.get(2), "0001-lamp.hex");
    PackedTexts<3> copy = texts;
    texts.set(1, "");
    EXPECT_EQ(texts.get(1), "");
    EXPECT_EQ(texts.get(2), "0001-lamp.hex");
    EXPECT_EQ(copy.get(1), "AB");
    for (size_t k = 0; k < 3; ++k) texts.set(k, "");
    EXPECT_EQ(texts.get(2), "");
    const std::string longest(70000, 'x');
    texts.set(2, longest);
    EXPECT_EQ(texts.get(2).size(), 65535u);
    EXPECT_EQ(texts.get(0), "");
}
