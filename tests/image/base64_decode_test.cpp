// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/image.h"

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes into a heap area of exactly PAYLOAD_BYTES_SIZE bytes, so that a
// write past it is reported under AddressSanitizer.
struct Decoded {
    int32_t rc;
    // Filled only when rc is positive; it is empty for a refusal and for a text that decodes to
    // nothing, so rc must be compared too.
    std::vector<uint8_t> bytes;
};
Decoded decode(const std::string& text) {
    std::unique_ptr<uint8_t[]> out(new uint8_t[PAYLOAD_BYTES_SIZE]);
    const int32_t rc = base64_decode(text.c_str(), out.get());
    Decoded d{rc, {}};
    if (rc > 0) d.bytes.assign(out.get(), out.get() + rc);
    return d;
}

// The encoding direction written out independently: 3 bytes to 4 sextets,
// the last group padded with "=" (or left unpadded).
std::string encode(const std::vector<uint8_t>& bytes, bool pad) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t k = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        // Missing bytes of the last group count as zero, so the shifts below serve full and short
        // groups alike. The single byte 0x41 gives group 0x410000; k is 1, so two sextets are
        // taken, 16 and 16, and the text is "QQ", with "==" added when padded.
        for (size_t j = 0; j < 3; ++j) group = group << 8 | (j < k ? bytes[i + j] : 0);
        for (size_t j = 0; j < k + 1; ++j) text += ALPHABET[(group >> (18 - 6 * j)) & 63];
        if (pad) text.append(3 - k, '=');
    }
    return text;
}

struct Base64Case {
    const char* name;
    std::string text;
    int32_t rc;
    std::string bytes;
};

// gtest shows a failing case by its name, not by its bytes.
void PrintTo(const Base64Case& c, std::ostream* os) { *os << c.name; }

class Base64Decode : public testing::TestWithParam<Base64Case> {};

TEST_P(Base64Decode, KnownAnswers) {
    const Base64Case& c = GetParam();
    const Decoded d = decode(c.text);
    ASSERT_EQ(d.rc, c.rc);
    if (c.rc >= 0) {
        EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), c.bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Rfc4648Section10, Base64Decode,
                         testing::Values(Base64Case{"Empty", "", 0, ""},
                                         Base64Case{"f", "Zg==", 1, "f"},
                                         Base64Case{"fo", "Zm8=", 2, "fo"},
                                         Base64Case{"foo", "Zm9v", 3, "foo"},
                                         Base64Case{"foob", "Zm9vYg==", 4, "foob"},
                                         Base64Case{"fooba", "Zm9vYmE=", 5, "fooba"},
                                         Base64Case{"foobar", "Zm9vYmFy", 6, "foobar"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The sextets of "+/+/" are 62, 63, 62, 63, whose 24 bits regroup into FB FF BF. InvalidHighByte
// splits its literal because a hexadecimal escape takes as many digits as follow, and the D would
// become part of it.
INSTANTIATE_TEST_SUITE_P(
    Rules, Base64Decode,
    testing::Values(Base64Case{"FullGroup", "QUJD", 3, "ABC"},
                    Base64Case{"OnePad", "QUI=", 2, "AB"}, Base64Case{"TwoPads", "QQ==", 1, "A"},
                    Base64Case{"NoPadNeeded", "QQ", 1, "A"},
                    Base64Case{"LoneSextetDropped", "Q", 0, ""},
                    Base64Case{"LoneSextetAfterGroupDropped", "QUJDR", 3, "ABC"},
                    Base64Case{"LeadingPadEndsAtOnce", "=QUJD", 0, ""},
                    Base64Case{"NothingAfterPadIsRead", "QQ==QUJD", 1, "A"},
                    Base64Case{"InvalidAfterPadIsNotSeen", "QQ==*", 1, "A"},
                    Base64Case{"NewlineSkipped", "QU\nJD", 3, "ABC"},
                    Base64Case{"PlusAndSlash", "+/+/", 3, "\xFB\xFF\xBF"},
                    Base64Case{"InvalidStar", "QU*D", -1, ""},
                    Base64Case{"InvalidBlank", "QU JD", -1, ""},
                    Base64Case{"InvalidCarriageReturn", "QUJD\r", -1, ""},
                    Base64Case{"InvalidUrlSafeMinus", "QU-D", -1, ""},
                    Base64Case{"InvalidHighByte",
                               "QU\x80"
                               "D",
                               -1, ""},
                    Base64Case{"InvalidByteFF", "\xFF", -1, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64DecodeTable, MatchesTheStandardAlphabet) {
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(base64_decode_table[static_cast<unsigned char>(ALPHABET[i])], i) << ALPHABET[i];
    }
    EXPECT_EQ(base64_decode_table['\n'], BASE64_SKIP);
    EXPECT_EQ(base64_decode_table['='], BASE64_END);
    int invalid = 0;
    for (int b = 0; b < 256; ++b)
        invalid += base64_decode_table[static_cast<size_t>(b)] == BASE64_INVALID;
    // The 64 alphabet characters, the newline and "=" are checked above, so a count of 190 leaves
    // no room for another accepted byte.
    EXPECT_EQ(invalid, 256 - 64 - 2);
    for (int b = 0x80; b < 256; ++b)
        EXPECT_EQ(base64_decode_table[static_cast<size_t>(b)], BASE64_INVALID);
}

TEST(Base64Decode, RoundTripsEveryLengthUpToTheLargestPayload) {
    std::vector<uint8_t> bytes;
    uint32_t x = 12345;  // fixed seed: a failure reproduces
    for (size_t n = 0; n <= PAYLOAD_BYTES_MAX; ++n) {
        for (bool pad : {true, false}) {
            const Decoded d = decode(encode(bytes, pad));
            ASSERT_EQ(d.rc, static_cast<int32_t>(n)) << "length " << n << " pad " << pad;
            ASSERT_EQ(d.bytes, bytes) << "length " << n << " pad " << pad;
        }
        // The product wraps modulo 2 to the 32, which is defined for unsigned values; bits 16 to
        // 23 are taken because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        bytes.push_back(static_cast<uint8_t>(x >> 16));
    }
}

TEST(Base64Decode, RefusesOutputBeyondTheArea) {
    // Groups of 4 characters give 3 bytes; 341 groups are 1023 bytes.
    EXPECT_EQ(decode(std::string(1364, 'A')).rc, 1023);
    EXPECT_EQ(decode(std::string(1366, 'A')).rc, 1024) << "a last pair fills the area exactly";
    // The last pair of 1366 characters adds one byte to 1023; a third character would make 1025,
    // so the text is refused as a whole, not cut off.
    EXPECT_EQ(decode(std::string(1367, 'A')).rc, -1);
    EXPECT_EQ(decode(std::string(1368, 'A')).rc, -1);
    // 255 groups give 765 bytes, and the three characters left over give 2 more.
    EXPECT_EQ(decode(std::string(1023, 'A')).rc, 767) << "the longest token the request allows";
}

}  // namespace
