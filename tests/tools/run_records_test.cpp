// SPDX-License-Identifier: MIT
// The pieces of a production run that are cheap to get wrong: spreadsheet-
// safe fields, the draw of setup codes, image file names, the room held
// back for the records.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/image/request_values.h"
#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/name_index.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/setup_codes.h"

using namespace statichex_tool;

namespace {

TEST(CsvSafeField, FormulaLikeValuesGetAQuoteMarkAndComeBack) {
    struct Case {
        const char* value;
        const char* field;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1", "'-1"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"'quoted", "''quoted"},
        {"a=b", "a=b"},
        {"a,b", "\"a,b\""},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"\rx", "\"'\rx\""},
        {"line\nend", "\"line\nend\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(csv_safe_field(c.value), c.field) << c.value;
    }
    // Reading back (after CSV unquoting) gives the value, for every case
    // where the field needed no quotes.
    for (const char* value : {"plain", "=1+2", "-1", "@x", "'quoted", "''", "'", "a'"}) {
        EXPECT_EQ(csv_safe_value(csv_safe_field(value)), value) << value;
    }
}

// A random source that plays back a list.
RandomU32 scripted(std::deque<uint32_t> values) {
    auto queue = std::make_shared<std::deque<uint32_t>>(std::move(values));
    return [queue](uint32_t* value) {
        if (queue->empty()) return false;
        *value = queue->front();
        queue->pop_front();
        return true;
    };
}

TEST(DrawSetupCode, RejectsTheBiasedTopAndTrivialCodes) {
    // 42 * 10^8 = 4,200,000,000 is the largest multiple of 10^8 below 2^32:
    // values from it up would make codes below 94,967,296 more likely.
    uint32_t code = 0;
    ASSERT_TRUE(draw_setup_code(scripted({4200000000u, 4294967295u, 4199999999u, 12345678u,
                                          887654321u, 300000000u, 3, 1500000042u}),
                                &code));
    EXPECT_EQ(code, 3u);  // 99999999, 12345678, 87654321, 00000000 were trivial
    ASSERT_TRUE(draw_setup_code(scripted({1500000042u}), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_FALSE(draw_setup_code(scripted({4200000001u}), &code));  // the source ran dry
    for (uint32_t d = 0; d <= 9; ++d) EXPECT_TRUE(is_trivial_setup_code(d * 11111111u));
}

TEST(SetupCodeRegistry, NeverHandsOutACodeTwice) {
    SetupCodeRegistry registry(scripted({5, 5, 7, 5, 7, 9}));
    EXPECT_TRUE(registry.claim(9));
    EXPECT_FALSE(registry.claim(9));
    uint32_t a = 0, b = 0;
    ASSERT_TRUE(registry.draw(&a));
    ASSERT_TRUE(registry.draw(&b));
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 7u);
    uint32_t c = 0;
    EXPECT_FALSE(registry.draw(&c));  // 5, 7, 9 are taken and the source runs dry
    // Growth keeps every claim.
    SetupCodeRegistry many;
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_TRUE(many.claim(i * 7919));
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_FALSE(many.claim(i * 7919));
}

TEST(ImageFileName, OnlyTheNamesOfRowsLookLikeImages) {
    for (const auto& [row, name] : std::vector<std::pair<size_t, std::string>>{
             {1, "kitchen light"}, {12345, ""}, {7, "../../x"}, {3, std::string(300, 'y')}}) {
        EXPECT_TRUE(looks_like_image_file_name(image_file_name(row, name))) << name;
    }
    for (const char* other : {"manifest.csv", "labels.csv", "001-a.hex", "0001-a.hex.bak",
                              ".statichex-tmp-1-0", "0001-a b.hex", "0001a.hex", "x0001.hex"}) {
        EXPECT_FALSE(looks_like_image_file_name(other)) << other;
    }
}

TEST(JoinPath, OneSeparatorInTheDirectorysOwnStyle) {
    EXPECT_EQ(join_path("images", "manifest.csv"), "images/manifest.csv");
    EXPECT_EQ(join_path("images/", "manifest.csv"), "images/manifest.csv");
    EXPECT_EQ(join_path("", "manifest.csv"), "manifest.csv");
    if (os_path_separator() == '\\') {
        EXPECT_EQ(join_path("D:\\run", "manifest.csv"), "D:\\run\\manifest.csv");
        EXPECT_EQ(join_path("D:\\run\\", "manifest.csv"), "D:\\run\\manifest.csv");
    } else {
        // A backslash is part of a POSIX file name, never a separator.
        EXPECT_EQ(join_path("a\\b", "manifest.csv"), "a\\b/manifest.csv");
    }
}

// Plain images, and files merged with a firmware in each output format,
// whose manifest lines carry the file's form (format, base, span, fill, first
// address, the firmware's SHA-256).
class LedgerRoomForms : public ::testing::TestWithParam<const char*> {};

TEST_P(LedgerRoomForms, HoldsTheFinishedRecords) {
    const std::string firmware_sha256(64, 'e');
    const bool merged = std::string_view(GetParam()) != "hex";
    std::vector<LedgerRow> rows(50);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].row = i + 1;
        const std::string name = "=device \"" + std::to_string(i) + "\"";
        rows[i].set_name(name);
        rows[i].set_file(image_file_name(i + 1, name));
        rows[i].set_setup_id("-AB");
        rows[i].format = GetParam();
        rows[i].base = 0xFFFFF000u;
        rows[i].span = 4095;
        rows[i].fill = 0x00;
        rows[i].low = 0x08000000u;
        if (merged) rows[i].firmware_sha256 = firmware_sha256.c_str();
    }
    const LedgerRoom room = ledger_room(rows, 4, 100);
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].status = i < 4 ? RowStatus::failed : RowStatus::written;
        rows[i].reason = i < 4 ? std::string(100, ',') : "";
        rows[i].sha256.fill(0xff);
        rows[i].uuid = "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F";
        rows[i].setup_code = 99999998;
        rows[i].new_code = rows[i].issued = true;
        rows[i].key = std::string(16, 'f');
    }
    const std::string record = new_run_id() + ".2";
    EXPECT_GE(room.manifest, manifest_text(rows, record).size());
    EXPECT_GE(room.labels, labels_text(rows, record).size());
}

INSTANTIATE_TEST_SUITE_P(Forms, LedgerRoomForms, ::testing::Values("hex", "bin", "srec"));

// The records' texts are sized before they are built and reserved once:
// a short count would grow labels.csv's text and free a block of codes
// unwiped, a long one would hold memory a run does not need. Names that
// need quoting and the spreadsheet guard, failed rows, UUIDs and none.
TEST(LedgerText, ReservedToItsSize) {
    std::vector<LedgerRow> rows(40);
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& r = rows[i];
        r.row = i * 37 + 1;
        const std::string name =
            i % 3 == 0 ? "=light, \"" + std::to_string(i) + "\"" : "lamp " + std::to_string(i);
        r.set_name(name);
        r.set_file(image_file_name(r.row, name));
        r.set_setup_id(i % 4 == 0 ? "+A,\"" : "AB" + std::to_string(i % 10));
        r.status = i % 5 == 0 ? RowStatus::failed : RowStatus::written;
        r.reason = r.status == RowStatus::failed ? "@it failed, \"badly\"" : "";
        if (i % 2 == 0) r.uuid = "6f2c1d8a-3b4e-4c5d-9e8f-0a1b2c3d4e5f";
        r.sha256.fill(static_cast<uint8_t>(i));
        r.key = std::string(16, 'a');
        r.setup_code = static_cast<uint32_t>(i * 2654435761u % 100000000u);
        r.new_code = i % 2 == 1;
    }
    const std::string record = new_run_id() + ".2";
    std::string labels = labels_text(rows, record);
    const std::string manifest = manifest_text(rows, record);
    // Exact: the start of a run holds rooms of these sizes for the texts.
    EXPECT_EQ(labels_text_size(rows, record), labels.size());
    EXPECT_EQ(manifest_text_size(rows, record), manifest.size());
    // The allocator may round a block up, never by a doubling.
    EXPECT_LT(labels.capacity(), labels.size() + 32);
    EXPECT_LT(manifest.capacity(), manifest.size() + 32);
    EXPECT_NE(labels.find("\"=light, \"\"3\"\"\""), std::string::npos);
    wipe_string(&labels);
}

// Written into their rooms, the records are made a piece at a time: the
// files must hold exactly the whole texts, whether the room is empty (every
// byte beyond it), shorter than the text, or longer (cut). Enough rows for
// many pieces, and one name longer than a piece, whose labels line cannot
// share a piece with another.
TEST(LedgerText, WrittenFromRoomsPieceByPiece) {
    // A fresh random name: CTest runs tests in parallel processes.
    const auto base = std::filesystem::temp_directory_path() / ("statichex-pieces-" + new_run_id());
    ASSERT_TRUE(std::filesystem::create_directory(base));
    std::vector<LedgerRow> rows(1500);
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& r = rows[i];
        r.row = i + 2;
        const std::string name = i == 700     ? std::string(50000, 'n')
                                 : i % 7 == 0 ? "=lamp, \"" + std::to_string(i) + "\""
                                              : "kitchen light " + std::to_string(i);
        r.set_name(name);
        r.set_file(image_file_name(r.row, name));
        r.set_setup_id("AB" + std::to_string(i % 10));
        r.status = i % 11 == 0 ? RowStatus::failed : RowStatus::written;
        r.reason = r.status == RowStatus::failed ? "it failed" : "";
        r.sha256.fill(static_cast<uint8_t>(i));
        r.key = std::string(16, 'a' + static_cast<char>(i % 26));
        r.setup_code = static_cast<uint32_t>((i + 1) * 2654435761u % 100000000u);
    }
    const std::string record = new_run_id() + ".2";
    std::string labels = labels_text(rows, record);
    const std::string manifest = manifest_text(rows, record);
    ASSERT_GT(labels.size(), 3 * (size_t{32} << 10));
    const auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    struct Case {
        const char* what;
        size_t room_size;  // of each room, as a share of its text: percent
    };
    for (const Case& c : {Case{"an empty room", 0}, Case{"a room half the text", 50},
                          Case{"a room longer than the text", 130}}) {
        SCOPED_TRACE(c.what);
        const auto out = base / std::to_string(c.room_size);
        OsRunDirectory dir;
        std::string error;
        ASSERT_TRUE(os_open_run_directory(out.string(), &dir, &error)) << error;
        const LedgerRooms rooms{".statichex-tmp-labels-room", ".statichex-tmp-manifest-room"};
        ASSERT_TRUE(os_write_at(dir, rooms.labels,
                                std::string(labels.size() * c.room_size / 100, '\0'), &error));
        ASSERT_TRUE(os_write_at(dir, rooms.manifest,
                                std::string(manifest.size() * c.room_size / 100, '\0'), &error));
        LedgerWrite w;
        write_ledger(dir, rows, record, true, &w, &rooms);
        EXPECT_TRUE(w.labels) << w.labels_error;
        EXPECT_TRUE(w.manifest) << w.manifest_error;
        // The rooms became the records.
        EXPECT_EQ(os_kind_at(dir, rooms.labels), OsFileKind::missing);
        EXPECT_EQ(os_kind_at(dir, rooms.manifest), OsFileKind::missing);
        os_close_directory(&dir);
        std::string written = read(out / LABELS_NAME);
        EXPECT_TRUE(written == labels) << written.size() << " bytes, not " << labels.size();
        wipe_string(&written);
        EXPECT_TRUE(read(out / MANIFEST_NAME) == manifest);
    }
    wipe_string(&labels);
    std::filesystem::remove_all(base);
}

// A production run in-process over a devices CSV in a scratch directory of
// its own, one worker, no output but the records.
class InProcessRun : public ::testing::Test {
   protected:
    void SetUp() override {
        // Claimed by create_directory, which fails on an existing name: CTest
        // runs these tests in parallel processes (twice under ThreadSanitizer),
        // and no two may share a directory, whatever their seeds or addresses.
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (unsigned n = 0;; ++n) {
            dir_ = std::filesystem::temp_directory_path() /
                   ("statichex-run-records-" + test + "-" + std::to_string(n));
            if (std::filesystem::create_directory(dir_)) break;
        }
        options_.devices = (dir_ / "devices.csv").string();
        options_.dir = (dir_ / "out").string();
        options_.quiet = true;
        options_.print_summary = false;
        options_.jobs = 1;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write_devices(const std::string& text) { std::ofstream(options_.devices) << text; }

    // A file of the run's directory, read and closed (Windows cannot remove
    // a directory that holds an open file).
    std::string record(const char* name) const {
        std::ifstream in(dir_ / "out" / name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir_;
    BatchOptions options_;
};

// A random source that first offers the code the CSV gives another row:
// the registry must refuse it (not luck, which would take one chance in
// 10^8). A second call, the rerun, keeps both images.
TEST_F(InProcessRun, NeverGeneratesACodeTheCsvGives) {
    write_devices("base,setup_code,setup_id,name\n30000,31415926,AB,given\n30000,,CD,drawn\n");
    // 1,031,415,926 mod 10^8 is the given code; 27,182,818 is not.
    options_.random = scripted({1031415926u, 27182818u});
    BatchSummary summary;
    ASSERT_EQ(run_batch(options_, &summary), 0);
    EXPECT_EQ(summary.written, 2u);
    const std::string first = record("labels.csv");
    EXPECT_NE(first.find("2,drawn,CD,271-82-818,"), std::string::npos) << first;
    options_.random = scripted({});  // a rerun draws nothing
    ASSERT_EQ(run_batch(options_, &summary), 0);
    EXPECT_EQ(summary.kept, 2u);
    EXPECT_NE(record("labels.csv").find("2,drawn,CD,271-82-818,"), std::string::npos);
}

// A random source that fails when a row's code is drawn: the machine
// failed, not the row, and the run says so by its status (3, not the 2 of
// a bad row), with the row failed in a manifest that is still written.
TEST_F(InProcessRun, AFailingRandomSourceIsAnInternalFailure) {
    write_devices("base,setup_code,setup_id,name\n30000,,CD,drawn\n");
    options_.random = scripted({});
    BatchSummary summary;
    EXPECT_EQ(run_batch(options_, &summary), EXIT_INTERNAL_FAILURE);
    EXPECT_EQ(summary.failed, 1u);
    EXPECT_TRUE(summary.records_written);
    const std::string manifest = record("manifest.csv");
    EXPECT_NE(manifest.find(",failed,the random source failed,"), std::string::npos) << manifest;
}

// The compact form a rerun holds of an earlier manifest gives each line's
// row, file, key, record, status and issued mark as the full reader does
// (the oracle): quoted and guarded values, lines without a key, a status
// the tool does not write, records that change between lines and come
// back; names only when asked for.
TEST_F(InProcessRun, EarlierRecordsHoldWhatTheManifestSays) {
    std::filesystem::create_directory(dir_ / "out");
    const std::string manifest =
        std::string(MANIFEST_HEADER) +
        "\n"
        "1,lamp 1,0001-lamp-1.hex,AB,,,written,,,yes,0123456789abcdef,r1.2,hex,,,,,\n"
        "2,\"'=light, \"\"2\"\"\",0002-light-2.hex,'-AB,,,kept,,yes,,fedcba9876543210,r1.2,,,,,,\n"
        "\n"
        "3,,0003.hex,CD,,,failed,bad base,,,,r1.2,,,,,,\n"
        "004,named,0004-named.hex,EF,,,lost,,,yes,1111111111111111,r2.1,,,,,,\n"
        "5,again,0005-again.hex,GH,,,not-run,,,,2222222222222222,r1.2,,,,,,\n";
    {
        std::ofstream(dir_ / "out" / MANIFEST_NAME, std::ios::binary) << manifest;
        std::filesystem::permissions(
            dir_ / "out" / MANIFEST_NAME,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    OsRunDirectory held;
    std::string untrusted;
    std::string error;
    ASSERT_TRUE(os_open_directory_for_reading(options_.dir, "", false, &held, &untrusted, &error))
        << error;
    std::vector<RecordedRow> full;
    ASSERT_EQ(read_manifest(held, &full, &error), RecordRead::ok) << error;
    for (const bool names : {false, true}) {
        EarlierRecords compact;
        ASSERT_EQ(read_earlier_manifest(held, &compact, &error, names), RecordRead::ok) << error;
        ASSERT_EQ(compact.size(), full.size());
        ASSERT_EQ(compact.size(), 5u);
        for (size_t i = 0; i < full.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(compact.row(i), full[i].row);
            EXPECT_EQ(compact.name(i), names ? std::string_view(full[i].name) : "");
            EXPECT_EQ(compact.file(i), full[i].file);
            EXPECT_EQ(compact.key(i), full[i].key.view());
            EXPECT_EQ(compact.record(i), full[i].record.view());
            EXPECT_EQ(compact.status(i), full[i].status);
            EXPECT_EQ(compact.issued(i), full[i].issued);
        }
        // The guard and the quotes are gone: the value itself.
        EXPECT_EQ(compact.name(1), names ? "=light, \"2\"" : "");
    }
    os_close_directory(&held);
}

// A lookup compares names wherever hashes match: with every hash the same,
// the table still finds each name's first entry and nothing else; with
// the standard hash, the same answers.
TEST(NameIndex, FindsTheFirstEntryOfANameWhateverTheHashes) {
    const std::vector<std::string> names = {"0002-b.hex", "0001-a.hex", "0002-b.hex", "0003-c.hex"};
    const auto name_of = [&names](size_t i) { return names[i]; };
    for (const bool colliding : {true, false}) {
        SCOPED_TRACE(colliding);
        const NameIndex index(
            names.size(), name_of,
            colliding ? NameIndex::Hash([](const std::string&) { return 7u; }) : NameIndex::Hash());
        EXPECT_EQ(index.find("0001-a.hex"), 1u);
        EXPECT_EQ(index.find("0002-b.hex"), 0u);
        EXPECT_EQ(index.find("0003-c.hex"), 3u);
        EXPECT_FALSE(index.contains("0004-d.hex"));
        EXPECT_FALSE(index.contains(""));
    }
    EXPECT_FALSE(NameIndex(0, name_of).contains("0001-a.hex"));
}

}  // namespace
