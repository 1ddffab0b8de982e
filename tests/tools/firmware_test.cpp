// SPDX-License-Identifier: MIT
// The firmware's general Intel HEX reader, the layout check at each edge of
// the static data's span and its pages, and the writers' record forms. The
// writers' output against independent readers (srec_cat, Python's intelhex)
// with srec_cat is at the end; Python's intelhex reads the tool's merged
// files in test_firmware.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "statichex.h"
#include "statichex/firmware/device_file.h"
#include "statichex/firmware/firmware_hex.h"
#include "statichex/firmware/flash_image.h"
#include "support/hex_record.h"
#include "support/private_temp_dir.h"

#ifndef STATICHEX_SREC_CAT
// This has to be a string literal in either branch, because the oracle test joins it to
// neighbouring quote literals at compile time. SrecCatOracle::SetUp tests it for emptiness before
// a command is built from it.
#define STATICHEX_SREC_CAT ""
#endif

using namespace statichex_tool;

namespace {

// A record built here, its count the data's.
std::string record(uint8_t count, uint16_t address, uint8_t type, const std::string& data_hex) {
    // The count is not handed on, it only cross-checks the literal: two hex digits per byte, so
    // count 4 needs eight digits such as 01020304. EXPECT and not ASSERT, since ASSERT returns
    // void and would not compile in a function that returns a string.
    EXPECT_EQ(count * 2u, data_hex.size());
    return test_support::hex_record_of_text(address, type, data_hex);
}

const std::string& END = test_support::HEX_END;

// The span is a view of text without a copy. A temporary built in the argument list is fine, as it
// lives until the full expression of the call ends.
bool read_text(const std::string& text, FirmwareHex* firmware, HexError* error) {
    return firmware_hex_read(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             firmware, error);
}

// One text takes the reader through a change of base, a run across a 64 KiB boundary, an empty
// data record and a start address, so each expectation below depends on the state the records
// before it left behind.
TEST(FirmwareHex, PlacesRecordsByEachAddressRecordAndKeepsTheStart) {
    // 02 then 04 bases, a linear record crossing its segment, a start record.
    const std::string text = record(2, 0, 0x02, "1000") + record(2, 0x0010, 0, "AABB") +
                             record(2, 0, 0x04, "0001") + record(4, 0xFFFE, 0, "01020304") +
                             record(4, 0, 0x05, "08000131") + record(0, 0x0100, 0, "") + END;
    FirmwareHex firmware;
    HexError error;
    ASSERT_TRUE(read_text(text, &firmware, &error)) << error.line << ": " << error.rule;
    // Three data records but two runs: the empty one at offset 0x0100 leaves no run behind, and it
    // adds nothing to data_bytes, which is 2 + 4 = 6.
    ASSERT_EQ(firmware.memory.runs.size(), 2u);
    // A segment base counts in units of 16 bytes: 0x1000 * 16 + 0x0010 = 0x10010.
    EXPECT_EQ(firmware.memory.runs.at(0x10010), (std::vector<uint8_t>{0xAA, 0xBB}));
    // The linear base is the upper half of the address and replaces the segment base: 0x0001 << 16
    // plus 0xFFFE is 0x1FFFE, where adding it to the old base would give 0x2FFFE. The four bytes
    // stay one run although they end at 0x20001, past the 64 KiB boundary.
    EXPECT_EQ(firmware.memory.runs.at(0x1FFFE), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(firmware.start_type, FIRMWARE_START_LINEAR);
    EXPECT_EQ(firmware_start_address(firmware), 0x08000131u);
    EXPECT_EQ(firmware.data_bytes, 6u);

    // The same firmware object is read into again, so the reader has to drop the earlier start
    // address; if it stayed, this one would count as a second start record and be refused. The
    // four bytes are a segment and an offset: 0xF000 * 16 + 0x1234 = 0xF1234.
    ASSERT_TRUE(read_text(record(4, 0, 0x03, "F0001234") + END, &firmware, &error));
    EXPECT_EQ(firmware_start_address(firmware), 0xF0000u + 0x1234u);
}

// One refused text. The line is the 1-based line the reader must blame, which for an overlap is
// the later of the two records.
struct BadFirmware {
    const char* name;
    std::string text;
    size_t line;
    const char* rule_start;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name for a failing
// parameter instead of a dump of the object's bytes.
void PrintTo(const BadFirmware& c, std::ostream* os) { *os << c.name; }

class FirmwareHexRefuses : public testing::TestWithParam<BadFirmware> {};

TEST_P(FirmwareHexRefuses, NamesTheLineAndRule) {
    FirmwareHex firmware;
    HexError error;
    ASSERT_FALSE(read_text(GetParam().text, &firmware, &error));
    EXPECT_EQ(error.line, GetParam().line);
    // rfind with position 0 can match only at the start, so this is a prefix test: the reader may
    // add detail after the expected words.
    EXPECT_EQ(error.rule.rfind(GetParam().rule_start, 0), 0u) << error.rule;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FirmwareHexRefuses,
    testing::Values(
        BadFirmware{"Checksum", ":0100000000FE\n" + END, 1, "checksum FE should be FF"},
        BadFirmware{"Type06", record(0, 0, 0x06, "") + END, 1, "record type 06 is not 00 to 05"},
        BadFirmware{"OverlapNamesBothLines",
                    record(4, 0x10, 0, "00010203") + record(2, 0x12, 0, "0000") + END, 2,
                    "data at 0x00000012 overlaps the data of line 1"},
        BadFirmware{"OverlapFromBelow",
                    record(2, 0x12, 0, "0000") + record(4, 0x10, 0, "00010203") + END, 2,
                    "data at 0x00000012 overlaps the data of line 1"},
        BadFirmware{"SegmentRecordWraps",
                    record(2, 0, 0x02, "1000") + record(4, 0xFFFE, 0, "01020304") + END, 2,
                    "data record runs past offset FFFF"},
        BadFirmware{"PastTopOfMemory",
                    record(2, 0, 0x04, "FFFF") + record(4, 0xFFFE, 0, "01020304") + END, 2,
                    "data record runs past address FFFFFFFF"},
        BadFirmware{"TwoStarts",
                    record(4, 0, 0x05, "00000000") + record(4, 0, 0x03, "00000000") + END, 2,
                    "a second start address record (the first is line 1)"},
        BadFirmware{"StartWrongSize", record(2, 0, 0x05, "0000") + END, 1,
                    "start linear address record must have 4 data bytes"},
        BadFirmware{"SegmentAddressAtNonZero", record(2, 4, 0x02, "0000") + END, 1,
                    "extended segment address record must have 2 data bytes and address 0000"},
        BadFirmware{"TextAfterEnd", END + END, 2, "text after the end-of-file record"},
        BadFirmware{"NoEnd", record(1, 0, 0, "00"), 1, "no end-of-file record"}),
    [](const testing::TestParamInfo<BadFirmware>& info) { return std::string(info.param.name); });

// A firmware of the given runs of filler bytes (value, or 0xFF).
FirmwareHex firmware_of(std::initializer_list<std::pair<uint32_t, std::vector<uint8_t>>> runs) {
    // Only the runs are filled. The start fields and data_bytes keep their defaults, so data_bytes
    // does not match the runs here.
    FirmwareHex firmware;
    for (const auto& [start, bytes] : runs) firmware.memory.runs.emplace(start, bytes);
    return firmware;
}

std::vector<uint8_t> bytes_of(size_t n, uint8_t value) { return std::vector<uint8_t>(n, value); }

// The static data of a five-line image without a payload at 0x8000:
// 0x8000-0x828F.
constexpr FlashSpan SPAN{0x8000, 0x290};

// One firmware checked against SPAN, whose last byte is 0x8000 + 0x290 - 1 = 0x828F. The message
// is compared only for a refusal, so accepted cases leave it empty.
struct LayoutCase {
    const char* name;
    // Start address and bytes of each firmware run; the runs of a case must not overlap, as
    // nothing here checks that.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> runs;
    LayoutRules rules;
    bool accepted;
    const char* message;  // the start of the refusal
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutCheck : public testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutCheck, RefusesExactlyTheSharedBytes) {
    const LayoutCase& c = GetParam();
    FirmwareHex firmware;
    for (const auto& [start, bytes] : c.runs) firmware.memory.runs.emplace(start, bytes);
    std::string error;
    // The check's own message is streamed into the failure, so a case that is refused by mistake
    // shows why.
    EXPECT_EQ(check_layout(firmware, SPAN, c.rules, &error), c.accepted) << error;
    if (!c.accepted) {
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

// The first member is the value that counts as erased; without one, a shared byte is refused
// whatever it holds. The second is the erase page size in bytes, and 0 leaves pages out of the
// check: a firmware byte at 0x8290 passes with NO_RULES and is refused with PAGES_1K.
const LayoutRules NO_RULES{};
const LayoutRules ERASED_FF{uint8_t{0xFF}, 0};
const LayoutRules PAGES_1K{std::nullopt, 0x400};
const LayoutRules PAGES_1K_ERASED{uint8_t{0xFF}, 0x400};

// The cases come in pairs one byte apart. A run of 0x1000 bytes from 0x7000 ends at 0x7FFF and
// passes, one byte more reaches 0x8000 and is refused. The check knows the span only, not which of
// its bytes an image fills, so 0x80FF is refused as well. With the erased value set, the message
// narrows to the offending bytes: of FF 00 at 0x8100 it names 0x8101 alone. With 1 KiB pages the
// span's page runs on to 0x83FF, so 0x83FF is shared and 0x8400 is free.
INSTANTIATE_TEST_SUITE_P(
    Edges, LayoutCheck,
    testing::Values(
        LayoutCase{"AdjacentBelow", {{0x7000, bytes_of(0x1000, 0x11)}}, NO_RULES, true, ""},
        LayoutCase{"AdjacentAbove", {{0x8290, bytes_of(0x100, 0x11)}}, NO_RULES, true, ""},
        LayoutCase{"OneByteAtTheStart",
                   {{0x7000, bytes_of(0x1001, 0x11)}},
                   NO_RULES,
                   false,
                   "the static data (0x00008000-0x0000828F) overlaps the firmware's data at "
                   "0x00008000-0x00008000"},
        LayoutCase{"OneByteAtTheEnd",
                   {{0x828F, bytes_of(0x10, 0x11)}},
                   NO_RULES,
                   false,
                   "the static data (0x00008000-0x0000828F) overlaps the firmware's data at "
                   "0x0000828F-0x0000828F"},
        LayoutCase{"InAGap",
                   {{0x8100 - 1, bytes_of(1, 0x11)}},
                   NO_RULES,
                   false,
                   "the static data (0x00008000-0x0000828F) overlaps the firmware's data at "
                   "0x000080FF-0x000080FF"},
        LayoutCase{"ErasedFillAccepted", {{0x7000, bytes_of(0x2000, 0xFF)}}, ERASED_FF, true, ""},
        LayoutCase{"ErasedFillRefusedWithoutTheFlag",
                   {{0x8000, bytes_of(0x290, 0xFF)}},
                   NO_RULES,
                   false,
                   "the static data (0x00008000-0x0000828F) overlaps the firmware's data at "
                   "0x00008000-0x0000828F"},
        LayoutCase{"OneNonErasedByteInTheFill",
                   {{0x8000, bytes_of(0x100, 0xFF)}, {0x8100, {0xFF, 0x00}}},
                   ERASED_FF,
                   false,
                   "the static data (0x00008000-0x0000828F) overlaps the firmware's data at "
                   "0x00008101-0x00008101, which is not all FF"},
        LayoutCase{"PageBelowFree", {{0x7000, bytes_of(0x1000, 0x11)}}, PAGES_1K, true, ""},
        LayoutCase{"PageSharedAtItsLastByte",
                   {{0x83FF, bytes_of(1, 0x11)}},
                   PAGES_1K,
                   false,
                   "the erase page 0x00008000-0x000083FF (page size 1024) would hold both the "
                   "static data (0x00008000-0x0000828F) and the firmware's data at "
                   "0x000083FF-0x000083FF"},
        LayoutCase{"PageSharedAbove",
                   {{0x8290, bytes_of(1, 0x11)}},
                   PAGES_1K,
                   false,
                   "the erase page 0x00008000-0x000083FF (page size 1024) would hold both the "
                   "static data (0x00008000-0x0000828F) and the firmware's data at "
                   "0x00008290-0x00008290"},
        LayoutCase{"PageEndFree", {{0x8400, bytes_of(0x10, 0x11)}}, PAGES_1K, true, ""},
        LayoutCase{"PageErasedFillAccepted",
                   {{0x8000, bytes_of(0x400, 0xFF)}},
                   PAGES_1K_ERASED,
                   true,
                   ""}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// The span is widened to whole pages at both ends: 0x8300 goes down to 0x8000 and 0x858F up to
// 0x87FF. The firmware's bytes 0x8000-0x800F miss the span itself but lie in its first page, so
// only the page rule refuses them.
TEST(LayoutCheck, PagesOfASpanThatStartsMidPage) {
    // 0x8300-0x858F lies in the pages 0x8000-0x83FF and 0x8400-0x87FF.
    const FirmwareHex firmware = firmware_of({{0x8000, bytes_of(0x10, 0x22)}});
    std::string error;
    EXPECT_FALSE(check_layout(firmware, FlashSpan{0x8300, 0x290}, PAGES_1K, &error));
    EXPECT_NE(error.find("the erase pages 0x00008000-0x000087FF"), std::string::npos) << error;
    EXPECT_TRUE(check_layout(firmware, FlashSpan{0x8300, 0x290}, NO_RULES, &error));
}

// The run covers 0x1FFFE-0x20001, two bytes on each side of a 64 KiB boundary. The writer has to
// end the data record at offset FFFF and give a new linear address record before it goes on at
// offset 0000.
TEST(FlashWriters, IntelHexSplitsAtSegmentsAndEndsWithTheStart) {
    HexMemory memory;
    memory.runs.emplace(0x0001FFFE, std::vector<uint8_t>{1, 2, 3, 4});
    std::string text;
    write_intel_hex(memory, FIRMWARE_START_LINEAR, 0x08000131, &text);
    EXPECT_EQ(text, record(2, 0, 0x04, "0001") + record(2, 0xFFFE, 0, "0102") +
                        record(2, 0, 0x04, "0002") + record(2, 0x0000, 0, "0304") +
                        record(4, 0, 0x05, "08000131") + END);
    // The reader takes it back as it was.
    FirmwareHex back;
    HexError error;
    ASSERT_TRUE(read_text(text, &back, &error)) << error.rule;
    // The two data records come back as a single run, so the reader joins data that touches even
    // with an address record between.
    EXPECT_EQ(back.memory.runs, memory.runs);
    EXPECT_EQ(back.start, 0x08000131u);
}

TEST(FlashWriters, SrecordsAndBin) {
    HexMemory memory;
    // The two runs leave a hole at 0x08000002-0x08000003. The S-records skip it by their
    // addresses, while the bin has to fill it.
    memory.runs.emplace(0x08000000, std::vector<uint8_t>{0xDE, 0xAD});
    memory.runs.emplace(0x08000004, std::vector<uint8_t>{0xBE});
    std::string text;
    // The second S3 record sums to 06+08+04+BE = D0, whose complement is 2F. S5 carries the number
    // of data records, here 0002, and S7 the start address: 05+08+01+31 = 3F, complement C0.
    write_srec(memory, 0x08000131, &text);
    // S3 count 07: 4 address bytes, 2 data, checksum; ~(07+08+DE+AD) = 0x65.
    EXPECT_EQ(text, "S0030000FC\n"
                    "S30708000000DEAD65\n"
                    "S30608000004BE2F\n"
                    "S5030002FA\n"
                    "S70508000131C0\n");
    std::string bin;
    std::string error;
    // The bin begins at the lowest address held, not at 0, and ends at the highest: 0x08000000 to
    // 0x08000004 is five bytes, of which the two in the hole are A5.
    ASSERT_TRUE(write_bin(memory, 0xA5, &bin, &error));
    EXPECT_EQ(bin, std::string("\xDE\xAD\xA5\xA5\xBE", 5));
    // The limit applies to the distance between the lowest and the highest address, not to the
    // bytes held. Memory now has just four bytes, but they stretch over BIN_OUTPUT_MAX + 5, so the
    // writer refuses.
    memory.runs.emplace(0x08000004 + BIN_OUTPUT_MAX, std::vector<uint8_t>{0});
    EXPECT_FALSE(write_bin(memory, 0xFF, &bin, &error));
    EXPECT_NE(error.find("more than the 16777216 a bin file may"), std::string::npos) << error;
}

TEST(FlashWriters, MergeLeavesTheErasedFillOutOfTheSpan) {
    // A firmware with its reserved region 0x8000-0x828F filled with FF, and
    // an image at 0x8000: the merged memory holds the image there and the
    // firmware around it.
    const FirmwareHex firmware = firmware_of({{0x7FFE, bytes_of(0x294, 0xFF)}});
    HexMemory image;
    image.runs.emplace(0x8000, std::vector<uint8_t>(8, 0x42));
    image.runs.emplace(0x8100, std::vector<uint8_t>(0x190, 0x43));
    // The output keeps a pointer to firmware, which must outlive it. The fill 0x00 differs from
    // the firmware's FF, so a byte in the image's gap shows which of the two it came from.
    FlashOutput output{OutputFormat::bin, 0x00, &firmware};
    std::string bin;
    std::string error;
    ASSERT_TRUE(render_flash(output, "", image, &bin, &error)) << error;
    ASSERT_EQ(bin.size(), 0x294u);
    // Offsets count from 0x7FFE: the image's 0x8000 is at 2, its gap 0x8008-0x80FF at 10 for 0xF8
    // bytes, and the firmware's tail from 0x8290 at 0x292.
    EXPECT_EQ(bin.substr(0, 2), "\xFF\xFF");
    EXPECT_EQ(bin.substr(2, 8), std::string(8, 0x42));
    EXPECT_EQ(bin.substr(10, 0xF8),
              std::string(0xF8, '\0'));  // the gap: fill, not the firmware's FF
    EXPECT_EQ(bin.substr(0x292), "\xFF\xFF");
}

}  // namespace

// One image of the library merged with a two-segment firmware, written in
// all three formats and read by srec_cat (package srecord), an independent
// reader: its binary of our HEX, holes filled with the erased value, is our
// bin byte for byte, and our S-records hold the same bytes at the same
// addresses as our HEX (srec_cmp).
class SrecCatOracle : public testing::Test {
   protected:
    // A skip or a fatal failure in SetUp keeps the test body from running, so the body may rely on
    // both the tool's path and the temporary directory.
    void SetUp() override {
        if (std::string(STATICHEX_SREC_CAT).empty()) GTEST_SKIP() << "srec_cat not available";
        ASSERT_FALSE(PrivateTempDir::get().file("").empty()) << "no temporary directory";
    }

    // Writes in binary mode, so that bytes and line ends reach the disk unchanged. The path is
    // returned even when the file can't be opened: ADD_FAILURE records the failure but does not
    // leave the function.
    static std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = PrivateTempDir::get().file(name);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            ADD_FAILURE() << "cannot write " << path;
            return path;
        }
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return path;
    }

    // A file that can't be opened reads as empty, which then shows up as a mismatch in the
    // caller's comparison.
    static std::string read_file(const std::string& path) {
        std::string content;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return content;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
            content.append(buffer, n);
        std::fclose(f);
        return content;
    }

    // The command goes through the shell, so parentheses meant for srec_cat have to be quoted in
    // it.
    static int run(const std::string& command) { return std::system(command.c_str()); }
};

// Each segment is 0x18000 bytes, so the firmware holds 0x08000000-0x08017FFF and
// 0x08030000-0x08047FFF and the image at 0x08020000 falls in the hole. Each segment also crosses a
// 64 KiB boundary, which makes the HEX writer change its base inside a run.
TEST_F(SrecCatOracle, BinAndSrecOfAMergedImageAgreeWithItsHex) {
    // Two 96 KiB segments with a start address; the static data between them.
    FirmwareHex firmware;
    uint32_t state = 12345;  // a fixed linear congruential sequence
    for (const uint32_t start : {0x08000000u, 0x08030000u}) {
        std::vector<uint8_t> bytes(96 * 1024);
        // The unsigned product wraps modulo 2^32, which is well defined and gives the same bytes
        // on every platform. The shift takes bits 16 to 23, because the low bits of such a
        // sequence repeat after a short period.
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 16);
        firmware.memory.runs.emplace(start, std::move(bytes));
    }
    firmware.start_type = FIRMWARE_START_LINEAR;
    firmware.start = 0x08000131;
    // One buffer serves both ways: the request goes in at its start and the library leaves the
    // image text in its place. The zero fill ends the request with a null byte.
    std::vector<char> buffer(4096, '\0');
    const std::string request =
        "08020000\n31415926\nXYZ\n6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\nAAEC\n";
    std::copy(request.begin(), request.end(), buffer.begin());
    const int32_t n = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
    // Has to come before n is cast to size_t, where a negative result would turn into a huge
    // length.
    ASSERT_GT(n, 0);
    const std::string image_text(buffer.data(), static_cast<size_t>(n));
    HexMemory image;
    HexError error;
    ASSERT_TRUE(
        hex_read(std::span(reinterpret_cast<const uint8_t*>(image_text.data()), image_text.size()),
                 &image, &error));
    std::string message;
    // The base address must be the one on the request's first line, or the check would look at a
    // place the image does not occupy. The empty rules ask for no erased value and no pages.
    ASSERT_TRUE(check_layout(firmware, static_data_span(0x08020000, true, 3), {}, &message))
        << message;

    std::string hex, bin, srec;
    for (auto [format, out] :
         {std::pair{OutputFormat::hex, &hex}, std::pair{OutputFormat::bin, &bin},
          std::pair{OutputFormat::srec, &srec}}) {
        ASSERT_TRUE(
            render_flash(FlashOutput{format, 0xFF, &firmware}, image_text, image, out, &message))
            << message;
    }
    const std::string hex_path = write_file("merged.hex", hex);
    const std::string srec_path = write_file("merged.srec", srec);
    const std::string oracle_bin = PrivateTempDir::get().file("oracle.bin");
    const std::string srec_cat = "\"" STATICHEX_SREC_CAT "\"";
    // The -fill range is the extent of the file itself, so just the holes between its data become
    // FF, as in our bin. The negative offset moves the result down to 0; without it the binary
    // would start with 128 MiB of nothing, as a binary file's offset is its address.
    ASSERT_EQ(run(srec_cat + " '(' " + hex_path + " -Intel -fill 0xFF -over " + hex_path +
                  " -Intel ')' -offset -0x08000000 -o " + oracle_bin + " -Binary"),
              0);
    const std::string expected = read_file(oracle_bin);
    // The second segment ends at 0x08030000 + 0x18000 = 0x08048000, which gives the size without
    // relying on either tool.
    EXPECT_EQ(bin.size(), 0x08048000u - 0x08000000u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binaries on a mismatch, close
    // to 300,000 bytes each.
    EXPECT_TRUE(bin == expected) << "bin of " << bin.size() << " bytes, srec_cat's "
                                 << expected.size();
    // srec_cmp (srecord) exits 0 when both hold the same bytes at the same addresses.
    std::string srec_cmp = STATICHEX_SREC_CAT;
    // rfind picks the last match, so a directory of the same name earlier in the path stays as it
    // is. The path has to contain srec_cat: with no match, replace throws std::out_of_range.
    srec_cmp.replace(srec_cmp.rfind("srec_cat"), 8, "srec_cmp");
    EXPECT_EQ(run("\"" + srec_cmp + "\" " + srec_path + " -Motorola " + hex_path + " -Intel"), 0);
    // And the start address reaches the S7 record.
    EXPECT_NE(srec.find("\nS70508000131C0\n"), std::string::npos);
}

// A device file in every format, merged or not, read back to the static
// data: the library's own text again, exactly, so that a rerun can judge it
// as an image and see whether the file is the one it would write now.
TEST(DeviceFile, EveryFormatReadsBackToTheLibrarysText) {
    FirmwareHex firmware;
    firmware.memory.runs.emplace(0x08000000, bytes_of(0x1000, 0x5A));
    // The sum is 0x08002317, 0x317 above the base in the request. With the first run ending at
    // 0x08000FFF, the firmware has data on both sides of the static data.
    firmware.memory.runs.emplace(0x08002290 + 0x314 - 0x290 + 3, bytes_of(0x40, 0x6B));
    firmware.start_type = FIRMWARE_START_LINEAR;
    firmware.start = 0x08000131;
    std::vector<char> buffer(4096, '\0');
    const std::string request =
        "08002000\n31415926\nXYZ\n6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\nAAEC\n";
    std::copy(request.begin(), request.end(), buffer.begin());
    const int32_t n = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
    ASSERT_GT(n, 0);
    const std::string image_text(buffer.data(), static_cast<size_t>(n));
    const FlashSpan span = static_data_span(0x08002000, true, 3);
    for (const OutputFormat format : {OutputFormat::hex, OutputFormat::bin, OutputFormat::srec}) {
        for (const bool merged : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << output_format_extension(format) << (merged ? " merged" : ""));
            // A fresh setup for each of the six combinations, so that no firmware or format
            // carries over from the one before.
            FlashSetup setup;
            setup.output.format = format;
            if (merged) {
                setup.firmware = std::make_unique<FirmwareHex>();
                setup.firmware->memory = firmware.memory;
                setup.firmware->start_type = firmware.start_type;
                setup.firmware->start = firmware.start;
                // The setup owns the firmware and its output only borrows it, so this pointer is
                // valid as long as setup.firmware is neither reset nor replaced.
                setup.output.firmware = setup.firmware.get();
            }
            std::string file, text, error;
            ASSERT_TRUE(device_flash_file(setup, image_text, &file, &error)) << error;
            // A bin holds no addresses, so the reader has to learn from the form and the span
            // where in the file the static data lies.
            const DeviceFileForm form = device_file_form(setup, span.start);
            ASSERT_TRUE(image_text_of_device_file(form, file, span, &text, &error)) << error;
            // The file is the one this setup writes for that text.
            std::string again;
            // Rendered from the text just read back, not from image_text, as a rerun has only the
            // file to go by.
            ASSERT_TRUE(device_flash_file(setup, text, &again, &error)) << error;
            EXPECT_TRUE(again == file);
            EXPECT_EQ(text, image_text);
            // One byte of the verifier changed in the file is found there.
            if (format == OutputFormat::bin) {
                // A merged bin starts at the firmware's lowest address 0x08000000, which puts the
                // static data at offset 0x2000; unmerged, it starts the file. The changed byte is
                // therefore at 0x2117 or 0x117. Only the bin is changed this way: HEX and S-record
                // lines carry checksums, which a single changed byte would break.
                const size_t at = (merged ? 0x2000 : 0) + 0x110 + 7;
                file[at] = static_cast<char>(file[at] ^ 1);
                // Reading still succeeds: it turns the bytes into text without judging them, and
                // the change shows only when the texts are compared.
                ASSERT_TRUE(image_text_of_device_file(form, file, span, &text, &error));
                EXPECT_NE(text, image_text);
            }
        }
    }
}

TEST(DeviceFile, SrecReaderRules) {
    HexMemory memory;
    uint32_t start = 0;
    HexError error;
    // Every call reads into the same memory, start and error. The later texts place 0x08000000
    // again, so the reader must begin each time with empty memory, or the old bytes would count as
    // an overlap.
    const auto read = [&](const std::string& text) {
        return srec_read(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                         &memory, &start, &error);
    };
    ASSERT_TRUE(read("S0030000FC\nS30708000000DEAD65\nS5030001FB\nS70508000131C0\n")) << error.rule;
    EXPECT_EQ(memory.runs.at(0x08000000), (std::vector<uint8_t>{0xDE, 0xAD}));
    EXPECT_EQ(start, 0x08000131u);
    EXPECT_FALSE(read("S30708000000DEAD66\nS70508000131C0\n"));
    EXPECT_EQ(error.rule, "checksum does not match");
    // The S5 record's own checksum is right (03+02 = 05, complement FA), so it is the count that
    // fails: it claims two data records after one.
    EXPECT_FALSE(read("S30708000000DEAD65\nS5030002FA\nS70508000131C0\n"));
    EXPECT_EQ(error.rule, "record count 2 but 1 data record");
    // The first record holds 0x08000000-0x08000001 and the second starts at 0x08000001, one shared
    // byte. Its checksum 64 is valid, so the overlap is the only rule broken.
    EXPECT_FALSE(read("S30708000000DEAD65\nS30708000001DEAD64\nS70508000131C0\n"));
    EXPECT_EQ(error.rule, "data overlaps bytes placed before");
    EXPECT_FALSE(read("S30708000000DEAD65\n"));
    EXPECT_EQ(error.rule, "no S7, S8 or S9 end record");
}
