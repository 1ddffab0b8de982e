// SPDX-License-Identifier: MIT
// The CSV reader's limits: a record at a limit is read, one over it is
// refused at the line and column where it went over, with a reason that
// shows no value of the file (cells may be setup codes), and the records
// before it are read as they stand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "statichex/common/csv_reader.h"

using namespace statichex_tool;

namespace {

struct LimitCase {
    const char* name;
    std::string text;
    CsvLimits limits;
    size_t records_before;  // read before the refusal; all of them when ok
    bool ok;
    size_t line;
    size_t column;
    const char* reason;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class CsvLimitTest : public testing::TestWithParam<LimitCase> {};

TEST_P(CsvLimitTest, RefusesAtThePositionWithoutValues) {
    const LimitCase& c = GetParam();
    CsvReader reader(c.text, ',', c.limits);
    CsvRecord record;
    size_t read = 0;
    while (reader.next(&record)) ++read;
    EXPECT_EQ(read, c.records_before);
    ASSERT_EQ(reader.failed(), !c.ok);
    if (c.ok) return;
    EXPECT_EQ(reader.error().line, c.line);
    EXPECT_EQ(reader.error().column, c.column);
    EXPECT_NE(reader.error().reason.find(c.reason), std::string::npos) << reader.error().reason;
    EXPECT_EQ(reader.error().reason.find("5281"), std::string::npos) << reader.error().reason;
    // Refused for good: no record after the one over the limit.
    EXPECT_FALSE(reader.next(&record));
}

const LimitCase LIMIT_CASES[] = {
    {"FieldsAtLimit", "a,b\n5281,7364,9\n", {.fields = 3}, 2, true, 0, 0, ""},
    {"FieldsOverLimit",
     "a,b\n5281,7364,9,1\n",
     {.fields = 3},
     1,
     false,
     2,
     13,
     "more than 3 fields in a record"},
    {"BareSeparators", ",,,,,,", {.fields = 3}, 0, false, 1, 4, "more than 3 fields"},
    {"BytesAtLimit", "ab\n52817364\n", {.bytes = 8}, 2, true, 0, 0, ""},
    {"BytesOverLimit",
     "ab\n528173641\n",
     {.bytes = 8},
     1,
     false,
     2,
     9,
     "a record longer than 8 bytes"},
    {"BytesOverLimitAtSeparator",
     "ab\n5281736,1\n",
     {.bytes = 7},
     1,
     false,
     2,
     8,
     "longer than 7 bytes"},
    {"QuotedBytesOverLimit",
     "ab\n\"5281\n7364\"\n",
     {.bytes = 8},
     1,
     false,
     3,
     3,
     "longer than 8 bytes"},
    {"QuoteNeverClosing",
     "ab\n\"52817364,52817364,52817364",
     {.bytes = 16},
     1,
     false,
     2,
     17,
     "a quote that never closes"},
    {"RecordsAtLimit", "a\n\n\n", {.records = 3}, 3, true, 0, 0, ""},
    {"RecordsOverLimit", "a\n\n\n\n", {.records = 3}, 3, false, 4, 1, "more than 3 records"},
    {"RecordsOverLimitThousands",
     std::string(1001, '\n'),
     {.records = 1000},
     1000,
     false,
     1001,
     1,
     "more than 1,000 records"},
};

INSTANTIATE_TEST_SUITE_P(Limits, CsvLimitTest, testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A field's value stays where it was handed out until the next record: the
// buffer behind every record is reserved once and never moves.
TEST(CsvReaderTest, ValuesStayInPlaceForTheirRecord) {
    std::string text = "a,b\n";
    for (int i = 0; i < 200; ++i)
        text += "\"x\"\"" + std::to_string(i) + "\",y" + std::to_string(i) + "\n";
    CsvReader reader(text);
    CsvRecord record;
    ASSERT_TRUE(reader.next(&record));
    const char* first = record.fields[0].value.data();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(reader.next(&record));
        ASSERT_EQ(record.fields.size(), 2u);
        // Compared as prefix and number: g++ 12 at -O3 reports a false
        // -Wrestrict on "literal" + std::string&&.
        const std::string number = std::to_string(i);
        EXPECT_EQ(record.fields[0].value.substr(0, 2), "x\"");
        EXPECT_EQ(record.fields[0].value.substr(2), number);
        EXPECT_EQ(record.fields[1].value.substr(0, 1), "y");
        EXPECT_EQ(record.fields[1].value.substr(1), number);
        EXPECT_EQ(record.fields[0].value.data(), first);
    }
    EXPECT_FALSE(reader.next(&record));
    EXPECT_FALSE(reader.failed());
}

// Cells may be setup codes: the next record, or the end, wipes the last
// one's values in the buffer that stays reserved.
TEST(CsvReaderTest, NextWipesThePreviousValues) {
    CsvReader reader("setup_code\n52817364\n");
    CsvRecord record;
    ASSERT_TRUE(reader.next(&record));
    ASSERT_TRUE(reader.next(&record));
    ASSERT_EQ(record.fields[0].value, "52817364");
    const char* cell = record.fields[0].value.data();
    EXPECT_FALSE(reader.next(&record));
    EXPECT_EQ(std::string(cell, 8), std::string(8, '\0'));
}

TEST(CsvReaderTest, CountsRecordsToTheLastFilledOne) {
    size_t filled = 0;
    CsvSyntaxError error{};
    ASSERT_TRUE(csv_count_filled_records("a,b\n1,2\n,\n3,4\n,\n\n", ',', &filled, &error));
    EXPECT_EQ(filled, 4u);
    EXPECT_FALSE(csv_count_filled_records("a,b\n1,\"2\n", ',', &filled, &error));
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.column, 3u);
}

}  // namespace
