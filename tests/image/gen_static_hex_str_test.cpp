// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "image_test_support.h"
#include "statichex.h"
#include "support/test_heap.h"
#include "verifier/verifier.h"

namespace {

using namespace std::string_literals;

constexpr char UUID_LINE[] = "00112233-4455-6677-8899-AABBCCDDEEFF\n";
// The first record sets the upper address half, 0003 for base 0x30000. The second holds eight data
// bytes at offset 0000: the code 12345678, which is 0x00BC614E, lowest byte first as 4E61BC00,
// then "ABCD" as 41424344. The third ends the file. Each last byte makes the record's sum 0 modulo
// 256: in the first, 02 + 04 + 03 is 09, hence F7. With newlines the records take 16, 28 and 12
// characters, 56 in all.
constexpr char GOLDEN_30000[] = ":020000040003F7\n:080000004E61BC004142434483\n:00000001FF\n";

// Runs GenStaticHexStr on a buffer of exactly the given bytes and checks the
// invariants of every successful call: the result is the index of the first
// zero byte and every byte behind it is zero.
struct Call {
    int32_t rc;
    // The whole buffer after the call, not only the text in it, so that the bytes behind the first
    // zero byte can be checked.
    std::string after;
};
Call run(const std::string& bytes) {
    ExactBuffer buffer(bytes);
    const int32_t rc = GenStaticHexStr(buffer.data(), buffer.length);
    Call c{rc, buffer.str()};
    if (rc > 0) {
        EXPECT_EQ(c.after.find('\0'), static_cast<size_t>(rc));
        EXPECT_EQ(c.after.find_first_not_of('\0', static_cast<size_t>(rc)), std::string::npos);
    }
    return c;
}

std::string output_text(const Call& c) { return c.after.substr(0, c.after.find('\0')); }

struct RefusalCase {
    const char* name;
    std::string bytes;  // the whole buffer, its length included
    int32_t rc;
};

// gtest shows a failing case by its name, not by its bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class GenStaticHexStrRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(GenStaticHexStrRefusal, ReturnsItsCodeAndLeavesEveryByte) {
    const RefusalCase& c = GetParam();
    const Call call = run(c.bytes);
    EXPECT_EQ(call.rc, c.rc);
    EXPECT_EQ(call.after, c.bytes) << "every byte, also behind the terminator, stays";
}

const std::string FIVE = "30000\n12345678\nABCD\n"s + UUID_LINE;

INSTANTIATE_TEST_SUITE_P(
    Request, GenStaticHexStrRefusal,
    testing::Values(
        RefusalCase{"SingleNewline", request_bytes("30000\n12345678 ABCD"), -1},
        RefusalCase{"NoNewlineAtAll", request_bytes("30000", "", 64), -1},
        RefusalCase{"NoZeroByteInTheBuffer", "30000\n12345678\nABCD\n", -1},
        RefusalCase{"NoZeroByteFiveLine", FIVE + "QUJD\n", -1},
        // The count runs in one-byte counters, 255 bytes at a time: 256
        // newlines (or zeros) in a row must not wrap to none.
        RefusalCase{"Only256NewlinesBeforeTheTerminator", std::string(256, '\n') + "\0"s, -2},
        RefusalCase{"TwoNewlinesBehind256Zeros", std::string(256, '\0') + "\n\n", -2},
        RefusalCase{"Line1NotHex", request_bytes("zz\n12345678\nABCD\n"), -2},
        RefusalCase{"Line1BlankOnly", request_bytes("  \n\n"), -2},
        RefusalCase{"Line1NewlineOnlyBehindTerminator", request_bytes("30000", "\n\n"), -2},
        RefusalCase{"Line1TooLargeForHex32", request_bytes("100000000\n12345678\nABCD\n"), -2},
        RefusalCase{"Line1PrefixWithoutDigits", request_bytes("0x\n12345678\nABCD\n"), -2},
        RefusalCase{"Line2NotDecimal", request_bytes("30000\nabc\nABCD\n"), -3},
        RefusalCase{"Line2Negative", request_bytes("30000\n-1\nABCD\n"), -3},
        RefusalCase{"Line2AboveLargestCode", request_bytes("30000\n100000000\nABCD\n"), -3},
        RefusalCase{"Line2WouldWrapTo0", request_bytes("30000\n4294967296\nABCD\n"), -3},
        RefusalCase{"Line2NewlineOnlyBehindTerminator", request_bytes("30000\n1234", "\n"), -3},
        RefusalCase{"Line3FiveCharacters", request_bytes("30000\n12345678\nABCDE\n"), -4},
        RefusalCase{"Line3Missing", request_bytes("30000\n12345678\n"), -4},
        RefusalCase{"Line3BlankOnly", request_bytes("30000\n12345678\n \r\n"), -4},
        RefusalCase{"FiveLineLine3NoNewline", request_bytes("30000\n12345678\nABCD", "\n\n"), -4},
        RefusalCase{"FiveLineNewlinesBehindTerminator",
                    request_bytes("30000\n12345678\nABCD\n", "junk\n\n"), -5},
        RefusalCase{"Line4NotUuid", request_bytes("30000\n12345678\nABCD\nnot-a-uuid\nQUJD\n"), -5},
        RefusalCase{
            "Line4FifteenPairs",
            request_bytes("30000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEE\nQUJD\n"), -5},
        RefusalCase{
            "Line4LastPairIsPrefix",
            request_bytes("30000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEE0x\nQUJD\n"),
            -5},
        RefusalCase{
            "Line4WrongSeparator",
            request_bytes("30000\n12345678\nABCD\n00112233_4455-6677-8899-AABBCCDDEEFF\nQUJD\n"),
            -5},
        RefusalCase{
            "Line4NewlineOnlyBehindTerminator",
            request_bytes("30000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF", "\n"), -5},
        RefusalCase{"Line5Missing", request_bytes(FIVE), -6},
        RefusalCase{"Line5BlankOnly", request_bytes(FIVE + " \r\n"), -6},
        RefusalCase{"Line5Token1024Characters", request_bytes(FIVE + std::string(1024, 'Q') + "\n"),
                    -6},
        RefusalCase{"Line5InvalidBase64", request_bytes(FIVE + "QU*D\n"), -6},
        RefusalCase{"Line5HighByte", request_bytes(FIVE + "QUJ\xC3\xA9\n"), -6},
        RefusalCase{"ThreeLineCrossesSegment", request_bytes("FFF9\n12345678\nABCD\n"), -2},
        RefusalCase{"ThreeLineCrossesSegmentHighBits", request_bytes("1234FFFC\n1\nA\n"), -2},
        RefusalCase{"FiveLineCrossesSegment",
                    request_bytes("FD71\n12345678\nABCD\n"s + UUID_LINE + "=\n"), -2},
        RefusalCase{
            "FiveLinePayloadCrossesSegment",
            request_bytes("F9EE\n12345678\nABCD\n"s + UUID_LINE + std::string(1023, 'Q') + "\n"),
            -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenStaticHexStr, NullBufferAndNonPositiveLength) {
    EXPECT_EQ(GenStaticHexStr(nullptr, 100), -1);
    char bytes[] = "30000\n12345678\nABCD\n";
    const std::string before(bytes, sizeof bytes);
    EXPECT_EQ(GenStaticHexStr(bytes, 0), -1);
    EXPECT_EQ(GenStaticHexStr(bytes, -1), -1);
    EXPECT_EQ(GenStaticHexStr(bytes, INT32_MIN), -1);
    EXPECT_EQ(std::string(bytes, sizeof bytes), before);
}

struct GoldenCase {
    const char* name;
    std::string bytes;
    const char* text;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GenStaticHexStrThreeLine : public testing::TestWithParam<GoldenCase> {};

TEST_P(GenStaticHexStrThreeLine, WritesTheGoldenRecords) {
    const GoldenCase& c = GetParam();
    std::string bytes = c.bytes;
    // The output needs 57 bytes with its terminator, more than a short request itself takes; the
    // buffer is filled up to 64 so that these cases do not end in -8.
    if (bytes.size() < 64) bytes.resize(64, '\0');
    const Call call = run(bytes);
    EXPECT_EQ(call.rc, 56);
    EXPECT_EQ(output_text(call), c.text);
}

// FFF8 is the highest base that fits, its eight bytes ending at FFFF. 99999999 is 0x05F5E0FF and
// appears as FFE0F505; the id "A" becomes 41000000. Text after a value does no harm, because each
// line is scanned from its own start and not from where the previous scan stopped.
INSTANTIATE_TEST_SUITE_P(
    Request, GenStaticHexStrThreeLine,
    testing::Values(
        GoldenCase{"FinalNewline", request_bytes("30000\n12345678\nABCD\n"), GOLDEN_30000},
        GoldenCase{"NoFinalNewline", request_bytes("30000\n12345678\nABCD"), GOLDEN_30000},
        GoldenCase{"CrLf", request_bytes("30000\r\n12345678\r\nABCD\r\n"), GOLDEN_30000},
        GoldenCase{"PrefixAndLeadingBlanks", request_bytes("  0x00030000\n\t+12345678\n ABCD\n"),
                   GOLDEN_30000},
        GoldenCase{"TextAfterEachValue", request_bytes("30000 base\n12345678 code\nABCD EFGH\n"),
                   GOLDEN_30000},
        GoldenCase{"ThreeNewlinesAndGarbageBehindTerminator",
                   request_bytes("30000\n12345678\nABCD\n", "\x01\xFFxyz", 4096), GOLDEN_30000},
        GoldenCase{"LargestFittingBase", request_bytes("FFF8\n12345678\nABCD\n"),
                   ":020000040000FA\n:08FFF8004E61BC00414243448C\n:00000001FF\n"},
        // The empty first line: line 1's scan skips its newline and takes
        // line 2's number as the base address; line 2's scan reads it again.
        GoldenCase{"EmptyFirstLine", request_bytes("\n12345678\nABCD\n"),
                   ":020000041234B4\n:085678004E61BC0041424344B5\n:00000001FF\n"},
        GoldenCase{"ShortIdIsZeroPadded", request_bytes("0\n0\nA\n"),
                   ":020000040000FA\n:080000000000000041000000B7\n:00000001FF\n"},
        GoldenCase{"LargestCode", request_bytes("0\n99999999\nZ9z\n"),
                   ":020000040000FA\n:08000000FFE0F5055A397A0012\n:00000001FF\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GenStaticHexStr, ExactBufferOf57AndOneTooFew) {
    const Call fits = run(request_bytes("30000\n12345678\nABCD\n", "", 57));
    EXPECT_EQ(fits.rc, 56);
    EXPECT_EQ(fits.after, GOLDEN_30000 + "\0"s);

    const Call short_by_one = run(request_bytes("30000\n12345678\nABCD\n", "", 56));
    // The first two records take 44 characters; the last needs 12 and a zero byte, one more than
    // 56 bytes hold. Unlike the refusals above, this one comes after writing has begun: the
    // request is gone, the complete records stay and the rest is zero.
    EXPECT_EQ(short_by_one.rc, -8);
    EXPECT_EQ(short_by_one.after,
              ":020000040003F7\n:080000004E61BC004142434483\n" + std::string(56 - 44, '\0'));
}

TEST(GenStaticHexStr, ThreeLineCallAllocatesNothing) {
    ScopedTestHeap heap;
    const Call call = run(request_bytes("30000\n12345678\nABCD\n", "", 64));
    EXPECT_EQ(call.rc, 56);
    EXPECT_EQ(heap.allocations(), 0);
}

TEST(GenStaticHexStr, IsNotConfusedByARequestThatIsAlsoItsOutputBuffer) {
    // Two calls on one buffer: the second sees Intel HEX text, whose first
    // line is no hexadecimal number.
    ExactBuffer buffer(request_bytes("30000\n12345678\nABCD\n", "", 64));
    ASSERT_EQ(GenStaticHexStr(buffer.data(), buffer.length), 56);
    const std::string first = buffer.str();
    EXPECT_EQ(GenStaticHexStr(buffer.data(), buffer.length), -2);
    EXPECT_EQ(buffer.str(), first);
}

// The five-line form, with the random source fixed so that the salt and
// therefore the whole output are known: the expected text is hex_write_image
// of the parsed values and of make_verifier_block's block under the same
// source.
struct FiveLineCase {
    const char* name;
    std::string request;
    uint32_t payload_length;
};

void PrintTo(const FiveLineCase& c, std::ostream* os) { *os << c.name; }

class GenStaticHexStrFiveLine : public testing::TestWithParam<FiveLineCase> {};

// The request is handled twice: first by separate calls that parse it, format the password and
// make the block, then by GenStaticHexStr alone. Both results must agree in all 4096 bytes, the
// zeros behind the text included.
TEST_P(GenStaticHexStrFiveLine, WritesTheImageOrRefusesWithoutAVerifier) {
    const FiveLineCase& c = GetParam();
    const std::string bytes = request_bytes(c.request, "", 4096);

    ImageRequest parsed{};
    ASSERT_EQ(image_parse_request(bytes.data(), static_cast<int32_t>(bytes.size()), &parsed), 0);
    ASSERT_EQ(parsed.form, HEX_IMAGE_FIVE_LINE);
    ASSERT_EQ(parsed.payload_length, c.payload_length);
    char password[PASSWORD_TEXT_SIZE];
    ASSERT_EQ(image_format_password(parsed.setup_code, password), 0);

    // Each draw yields four salt bytes, lowest first: 0x03020100 gives 0, 1, 2, 3. The four draws
    // therefore give the bytes 0 to 15, which the loop over the salt checks below.
    const std::vector<uint32_t> draws = {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C};
    uint8_t block[VERIFIER_BLOCK_SIZE] = {};
    {
        // This source ends with the block, and the call below gets a new one that starts at the
        // first draw again; both computations need the same salt for the images to agree.
        ScopedRandomSource source(draws);
        ASSERT_EQ(make_verifier_block(password, block), 0);
    }

    Call call{};
    {
        // Created only after the reference block is made, so the heap checks concern just the call
        // under test.
        ScopedTestHeap heap;
        ScopedRandomSource source(draws);
        call = run(bytes);
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0) << "every released block is wiped";
    }
    for (int i = 0; i < VERIFIER_SALT_SIZE; ++i) ASSERT_EQ(block[i], i) << "salt from the draws";
    std::string expected(4096, '\0');
    const int32_t expected_rc = hex_write_image(
        expected.data(), 4096, HEX_IMAGE_FIVE_LINE, parsed.base_address, parsed.setup_code,
        parsed.setup_id, block, parsed.instance_uuid, parsed.payload, parsed.payload_length);
    EXPECT_EQ(call.rc, expected_rc);
    EXPECT_EQ(call.rc, hex_image_text_length(HEX_IMAGE_FIVE_LINE, c.payload_length));
    EXPECT_EQ(call.after, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Request, GenStaticHexStrFiveLine,
    testing::Values(
        FiveLineCase{"Payload", "31000\n12345678\nABCD\n"s + UUID_LINE + "QUJD\n", 3},
        FiveLineCase{"PayloadWithoutFinalNewline", "31000\n12345678\nABCD\n"s + UUID_LINE + "QUJD",
                     3},
        FiveLineCase{
            "CrLf", "31000\r\n12345678\r\nABCD\r\n00112233-4455-6677-8899-AABBCCDDEEFF\r\nQUJD\r\n",
            3},
        FiveLineCase{"EmptyPayload", "31000\n12345678\nABCD\n"s + UUID_LINE + "=\n", 0},
        FiveLineCase{"LoneCharacterPayload", "31000\n12345678\nABCD\n"s + UUID_LINE + "Q\n", 0},
        FiveLineCase{"LargestPayload", "F9ED\n0\nA\n"s + UUID_LINE + std::string(1023, 'Q') + "\n",
                     767},
        FiveLineCase{"LargestBaseWithoutPayload", "FD70\n99999999\nZ\n"s + UUID_LINE + "=QUJD\n",
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// A verifier computation that fails (here: the random source, or the first
// allocation) refuses a valid five-line request with -1, the buffer as it
// was, and releases every block it took, wiped.
TEST(GenStaticHexStr, FailingVerifierRefusesWithMinusOneUntouched) {
    const std::string bytes =
        request_bytes("31000\n12345678\nABCD\n"s + UUID_LINE + "QUJD\n", "", 4096);
    for (int failure = 0; failure < 2; ++failure) {
        ScopedTestHeap heap;
        // Both rounds use a source that fails at its first draw; the second also makes the first
        // allocation fail.
        auto source = ScopedRandomSource::failing_after(0);
        if (failure == 1) heap.fail_at(1);
        testing::internal::CaptureStdout();
        const Call call = run(bytes);
        // Fetched before the expectations below, because gtest reports their failures on stdout
        // too and the capture would hold them back.
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(call.rc, -1);
        EXPECT_EQ(call.after, bytes);
        EXPECT_EQ(printed.find('\n'), std::string::npos) << "messages carry no line end";
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
    }
}

TEST(ImageParseRequest, ReadsLinesFourAndFiveCompletely) {
    const std::string bytes = request_bytes(
        "00031000\n00000007\nAB\n00112233-4455-6677-8899-aabbccddeeff\nQUJD QUJD\n", "", 256);
    ImageRequest r{};
    ASSERT_EQ(image_parse_request(bytes.data(), static_cast<int32_t>(bytes.size()), &r), 0);
    EXPECT_EQ(r.form, HEX_IMAGE_FIVE_LINE);
    EXPECT_EQ(r.base_address, 0x31000u);
    EXPECT_EQ(r.setup_code, 7);
    // Five bytes are compared, so the zeros that fill up a short id are checked along with its
    // letters.
    EXPECT_EQ(std::string(r.setup_id, 5), "AB\0\0\0"s);
    // The last pair of the text is byte 0, the first byte 15.
    for (size_t j = 0; j < 16; ++j) EXPECT_EQ(r.instance_uuid[j], 0xFF - 0x11 * j) << j;
    EXPECT_STREQ(r.payload_text, "QUJD") << "text after the token is ignored";
    ASSERT_EQ(r.payload_length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.payload), 3), "ABC");
}

// The sixteen pairs are 00, nine times FF, five times 00, and FF. Reversed, byte 0 is FF and byte
// 1 is 00; in text order each of the four checked bytes would have the opposite value.
TEST(ImageParseRequest, UuidEndsAreReversed) {
    const std::string bytes =
        request_bytes("0\n0\nA\n00FFFFFF-FFFF-FFFF-FFFF-0000000000FF\nQQ\n", "", 128);
    ImageRequest r{};
    ASSERT_EQ(image_parse_request(bytes.data(), static_cast<int32_t>(bytes.size()), &r), 0);
    EXPECT_EQ(r.instance_uuid[0], 0xFF);
    EXPECT_EQ(r.instance_uuid[1], 0x00);
    EXPECT_EQ(r.instance_uuid[15], 0x00);
    EXPECT_EQ(r.instance_uuid[14], 0xFF);
    EXPECT_EQ(r.payload_length, 1u);
}

TEST(ImageParseRequest, SixteenthPairFromLineFive) {
    // Fifteen pairs on line 4 and a line 5 that begins with two hexadecimal
    // digits: the scan skips the newline and takes them as the last pair,
    // and line 5 then starts behind line 4's newline as always.
    const std::string bytes =
        request_bytes("0\n0\nA\n00112233-4455-6677-8899-AABBCCDDEE\nFFQUJD\n", "", 128);
    ImageRequest r{};
    ASSERT_EQ(image_parse_request(bytes.data(), static_cast<int32_t>(bytes.size()), &r), 0);
    EXPECT_EQ(r.instance_uuid[0], 0xFF);
    EXPECT_STREQ(r.payload_text, "FFQUJD");
}

TEST(ImageFormatPassword, EightDigitsAsThreeTwoThree) {
    char out[PASSWORD_TEXT_SIZE];
    struct Known {
        int32_t code;
        const char* text;
    } known[] = {{0, "000-00-000"}, {99999999, "999-99-999"}, {12345678, "123-45-678"},
                 {1, "000-00-001"}, {100000, "001-00-000"},   {10203040, "102-03-040"}};
    for (const Known& k : known) {
        ASSERT_EQ(image_format_password(k.code, out), 0);
        EXPECT_STREQ(out, k.text);
    }
    // Every code in range: the eight digits of "%08d" with hyphens inserted.
    for (int32_t code = 0; code <= SETUP_CODE_MAX; code += 9973) {
        // The step of 9973 takes 10028 codes from 0 to 99999271. It shares no factor with 10, so
        // the last digits change from code to code and run through all ten values.
        ASSERT_EQ(image_format_password(code, out), 0);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08d", static_cast<int>(code));
        // The eight digits are cut after the third and the fifth, leading zeros kept: code 100000
        // is 00100000 and becomes 001-00-000.
        const std::string want =
            std::string(digits, 3) + "-" + std::string(digits + 3, 2) + "-" + (digits + 5);
        ASSERT_EQ(std::string(out), want) << code;
    }
    for (int32_t bad : {-1, 100000000, INT32_MIN, INT32_MAX}) {
        // After this fill out has no terminator, so it is compared by its size; a refused code
        // must leave each byte as it was.
        std::memset(out, '#', sizeof out);
        EXPECT_EQ(image_format_password(bad, out), -3);
        EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    }
}

}  // namespace
