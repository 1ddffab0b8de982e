// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "image/image.h"

namespace {

// The text in a heap block of exactly its own size, no terminator behind
// it: under AddressSanitizer any read past the bound is reported.
struct ExactText {
    std::unique_ptr<char[]> bytes;
    size_t length;
    // An empty text still gets a block of one byte, but length stays 0, so the scan must not touch
    // even that byte.
    explicit ExactText(const std::string& text)
        : bytes(new char[text.size() == 0 ? 1 : text.size()]), length(text.size()) {
        if (length > 0) std::memcpy(bytes.get(), text.data(), length);
    }
};

struct HexCase {
    const char* name;
    std::string text;
    const char* format;
    // Number of values assigned: 0 when the text does not match, -1 when it ends before anything
    // but white space was read.
    int rc;
    uint32_t value;  // when rc >= 1
};

// gtest shows a failing case by its name, not by its bytes.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class BoundedScanHex : public testing::TestWithParam<HexCase> {};

TEST_P(BoundedScanHex, ReadsOneHexNumber) {
    const HexCase& c = GetParam();
    ExactText text(c.text);
    // No case expects this value, so an untouched variable can be told from an assigned one.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(bounded_scan(text.bytes.get(), text.length, c.format, &value), c.rc);
    EXPECT_EQ(value, c.rc >= 1 ? c.value : 0xDEADBEEFu) << "a failed conversion assigns nothing";
}

// A width counts the sign and the prefix as well as the digits: "%02X" on "-12" reads "-1", which
// becomes FFFFFFFF modulo 2 to the 32, and "%1X" on "0x5" reads only the "0". "100000000" is 2 to
// the 32, one more than the largest value, and is refused where a wrapping conversion would give
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedScanHex,
    testing::Values(HexCase{"MixedCase", "1A2b", "%X", 1, 0x1A2B},
                    HexCase{"Prefix", "0x30000\n", "%X\n", 1, 0x30000},
                    HexCase{"UpperPrefix", "0X7f", "%X", 1, 0x7F},
                    HexCase{"LeadingWhiteSpaceAndNewlines", " \t\r\n\n  42", "%X", 1, 0x42},
                    HexCase{"Largest", "FFFFFFFF", "%X", 1, 0xFFFFFFFF},
                    HexCase{"TooLargeIsNotWrapped", "100000000", "%X", 0, 0},
                    HexCase{"LeadingZerosDoNotOverflow", "0000000000000001", "%X", 1, 1},
                    HexCase{"MinusNegatesModulo2To32", "-1", "%X", 1, 0xFFFFFFFF},
                    HexCase{"Plus", "+10", "%X", 1, 0x10},
                    HexCase{"StopsAtNonDigit", "12G4", "%X", 1, 0x12},
                    // After "0" an x can still continue the number, so "0x" is read as
                    // the prefix; without a digit behind it within the width the text
                    // read is no number and nothing is assigned.
                    HexCase{"PrefixWithoutDigitIsNoNumber", "0xg", "%X", 0, 0},
                    HexCase{"PrefixAtEndIsNoNumber", "0x", "%X", 0, 0},
                    HexCase{"PrefixBeforeNewlineIsNoNumber", "0X\n", "%X\n", 0, 0},
                    HexCase{"SignedPrefixWithoutDigit", "-0x ", "%X", 0, 0},
                    HexCase{"SignedPrefix", "-0x10", "%X", 1, 0xFFFFFFF0},
                    HexCase{"ZeroFollowedByNonDigit", "0g", "%X", 1, 0},
                    HexCase{"WidthOneLeavesNoRoomForPrefix", "0x5", "%1X", 1, 0},
                    HexCase{"WidthThreeTakesPrefixAndDigit", "0x5F", "%3X", 1, 5},
                    HexCase{"SignAlone", "-", "%X", 0, 0}, HexCase{"NoDigit", "zz", "%X", 0, 0},
                    HexCase{"Empty", "", "%X", -1, 0},
                    HexCase{"OnlyWhiteSpace", " \r\n\t", "%X", -1, 0},
                    HexCase{"WidthTwo", "ABCD", "%02X", 1, 0xAB},
                    HexCase{"WidthCountsTheSign", "-12", "%02X", 1, 0xFFFFFFFF},
                    HexCase{"WidthTooShortForPrefixAndDigit", "0x5", "%02X", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecCase {
    const char* name;
    std::string text;
    int rc;
    int32_t value;
};

void PrintTo(const DecCase& c, std::ostream* os) { *os << c.name; }

class BoundedScanDec : public testing::TestWithParam<DecCase> {};

TEST_P(BoundedScanDec, ReadsOneDecimalNumber) {
    const DecCase& c = GetParam();
    ExactText text(c.text);
    int32_t value = -777;
    // The newline in the format is optional in the text: "2147483647" without one still counts as
    // one conversion.
    EXPECT_EQ(bounded_scan(text.bytes.get(), text.length, "%d\n", &value), c.rc);
    EXPECT_EQ(value, c.rc >= 1 ? c.value : -777);
}

// Both ends of the int32_t range are accepted and the next number beyond each is refused.
// 4294967296 is a value that 32-bit arithmetic would wrap to 0. "0x10" yields 0, since %d takes no
// prefix and stops at the x.
INSTANTIATE_TEST_SUITE_P(Cases, BoundedScanDec,
                         testing::Values(DecCase{"Plain", "12345678\n", 1, 12345678},
                                         DecCase{"Largest", "2147483647", 1, INT32_MAX},
                                         DecCase{"Smallest", "-2147483648", 1, INT32_MIN},
                                         DecCase{"OneAboveLargest", "2147483648", 0, 0},
                                         DecCase{"OneBelowSmallest", "-2147483649", 0, 0},
                                         DecCase{"TwoToThe32IsNotZero", "4294967296", 0, 0},
                                         DecCase{"ManyDigits", "99999999999999999999999", 0, 0},
                                         DecCase{"HexDigitsEndIt", "12abc", 1, 12},
                                         DecCase{"NoHexPrefix", "0x10", 1, 0},
                                         DecCase{"CarriageReturnBefore", "\r\n\r\n-5\r\n", 1, -5},
                                         DecCase{"Letter", "x1", 0, 0},
                                         DecCase{"Empty", "", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StringCase {
    const char* name;
    std::string text;
    // Bytes the scan may use in the output area, terminator included.
    size_t size;
    int rc;
    const char* token;  // when rc == 1
};

void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }

class BoundedScanString : public testing::TestWithParam<StringCase> {};

TEST_P(BoundedScanString, ReadsOneToken) {
    const StringCase& c = GetParam();
    ExactText text(c.text);
    char out[16];
    std::memset(out, 'Q', sizeof out);
    // The scan learns the bound of out only from size, so a case with more than 16 would let it
    // write past the array.
    ASSERT_LE(c.size, sizeof out);
    EXPECT_EQ(bounded_scan(text.bytes.get(), text.length, "%s\n", out, c.size), c.rc);
    if (c.rc == 1) {
        EXPECT_STREQ(out, c.token);
    } else {
        for (char ch : out) EXPECT_EQ(ch, 'Q') << "an unassigned token writes nothing";
    }
}

// "ABCD" and its terminator fill 5 bytes exactly; "ABCDE" would need 6 and is refused whole rather
// than shortened. With size 1 there is room for the terminator alone, so even "A" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BoundedScanString,
    testing::Values(StringCase{"FillsExactly", "ABCD\n", 5, 1, "ABCD"},
                    StringCase{"OneTooLong", "ABCDE\n", 5, 0, nullptr},
                    StringCase{"SingleCharacter", "x", 5, 1, "x"},
                    StringCase{"FirstOfTwoTokens", "AB CD\n", 5, 1, "AB"},
                    StringCase{"EndsAtCarriageReturn", "AB\r\n", 5, 1, "AB"},
                    StringCase{"SkipsLeadingNewlines", "\n\n \tAB", 5, 1, "AB"},
                    StringCase{"HighBytesAreToken", "\x80\xFF", 5, 1, "\x80\xFF"},
                    StringCase{"SizeZeroFitsNothing", "A", 0, 0, nullptr},
                    StringCase{"SizeOneFitsNothing", "A", 1, 0, nullptr},
                    StringCase{"NothingButWhiteSpace", " \n", 5, -1, nullptr},
                    StringCase{"Empty", "", 5, -1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundedScan, StopsAtLengthAndAtTheFirstZeroByte) {
    int32_t a = 0;
    int32_t b = 0;
    EXPECT_EQ(bounded_scan("123456", 3, "%d", &a), 1);
    EXPECT_EQ(a, 123);
    // The length of 6 takes in the zero byte and the digits behind it, yet the second conversion
    // finds nothing: whichever bound comes first ends the text.
    EXPECT_EQ(bounded_scan("12\0 34", 6, "%d %d", &a, &b), 1) << "text ends at the zero byte";
    EXPECT_EQ(bounded_scan("12 34", 0, "%d", &a), -1);
    EXPECT_EQ(bounded_scan(nullptr, 10, "%d", &a), -1);

    // The token ends at the bound with neither white space nor a zero byte behind it, so the scan
    // must stop by length alone and add the terminator itself.
    ExactText token("abcdefgh");
    char out[16] = {};
    EXPECT_EQ(bounded_scan(token.bytes.get(), token.length, "%s", out, sizeof out), 1);
    EXPECT_STREQ(out, "abcdefgh");
    ExactText spaces("   ");
    EXPECT_EQ(bounded_scan(spaces.bytes.get(), spaces.length, "%s", out, sizeof out), -1);
}

// Once a value is assigned, a later mismatch and the end of the text both return the count so far;
// 0 and -1 are told apart only before the first value.
TEST(BoundedScan, LiteralsAndCountsOfSeveralConversions) {
    uint32_t a = 0;
    uint32_t b = 0;
    EXPECT_EQ(bounded_scan("12-34", 5, "%X-%X", &a, &b), 2);
    EXPECT_EQ(b, 0x34u);
    EXPECT_EQ(bounded_scan("12+34", 5, "%X-%X", &a, &b), 1) << "a literal must match exactly";
    EXPECT_EQ(bounded_scan("12 -34", 6, "%X-%X", &a, &b), 1) << "a literal skips no white space";
    EXPECT_EQ(bounded_scan("12", 2, "%X-%X", &a, &b), 1) << "end of text after a value: count";
    EXPECT_EQ(bounded_scan("", 0, "-%X", &a), -1) << "end of text before any value";
    EXPECT_EQ(bounded_scan("x", 1, "-%X", &a), 0);
    EXPECT_EQ(bounded_scan("5 % 6", 5, "%X %% %X", &a, &b), 2);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(bounded_scan("5", 1, "%q", &a), 0) << "unknown conversion ends the scan";
}

TEST(BoundedScan, UuidFormatReadsSixteenPairs) {
    // The width of 2 splits runs of digits: without it the first %X would take "00112233" as one
    // number.
    const char* format = "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X\n";
    uint32_t v[16] = {};
    const std::string text = "00112233-4455-6677-8899-aAbBcCdDeEfF\n";
    EXPECT_EQ(
        bounded_scan(text.data(), text.size(), format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                     &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13], &v[14], &v[15]),
        16);
    // Pair i of the text is i times 0x11, for example AA for pair 10, so a skipped or swapped pair
    // shows up.
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(v[i], i * 0x11u) << i;

    // This text has only fifteen pairs. The sixteenth conversion skips the newline as leading
    // white space and meets Q, which is no hexadecimal digit, so 15 are counted.
    const std::string short_group = "00112233-4455-6677-8899-AABBCCDDEE\nQUJD";
    EXPECT_EQ(bounded_scan(short_group.data(), short_group.size(), format, &v[0], &v[1], &v[2],
                           &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                           &v[13], &v[14], &v[15]),
              15);

    // A last pair written "0x" is a prefix without digits, not the value 0.
    const std::string prefix_pair = "00112233-4455-6677-8899-AABBCCDDEE0x\n";
    EXPECT_EQ(bounded_scan(prefix_pair.data(), prefix_pair.size(), format, &v[0], &v[1], &v[2],
                           &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12],
                           &v[13], &v[14], &v[15]),
              15);
}

}  // namespace
