// SPDX-License-Identifier: MIT
// The command-line tool's CSV reader, which batch runs on the devices file
// of a production run, with each of the separators spreadsheets export
// (',', ';', tab). On any text it returns; a text it accepts reads back to
// the same field values when written out again with every field quoted (LF
// or CRLF line ends); records and fields carry ascending positions; a text
// without quotes and carriage returns reads exactly as a plain split at line
// feeds and the separator; and a text that begins with a UTF-16 byte order
// mark is refused at its first byte. Under limits on fields, record length
// and records, it reads the same records up to the first one over a limit.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "statichex/common/csv_reader.h"

using namespace statichex_tool;

namespace {

using Values = std::vector<std::vector<std::string>>;

struct Read {
    bool ok = false;
    CsvSyntaxError error{};
    Values values;
    std::vector<CsvRecord> records;  // positions only: the values die with the reader
    std::vector<bool> blank;
};

Read read_all(std::string_view text, char separator, CsvLimits limits = {}) {
    Read read;
    CsvReader reader(text, separator, limits);
    CsvRecord record;
    while (reader.next(&record)) {
        read.blank.push_back(csv_record_is_blank(record));
        std::vector<std::string> fields;
        for (CsvField& field : record.fields) {
            fields.emplace_back(field.value);
            field.value = {};
        }
        read.values.push_back(std::move(fields));
        read.records.push_back(record);
    }
    read.ok = !reader.failed();
    read.error = reader.error();
    return read;
}

std::string write_quoted(const Values& values, char separator, const char* line_end) {
    std::string text;
    for (const auto& fields : values) {
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) text += separator;
            text += '"';
            for (char c : fields[i]) text += c == '"' ? std::string("\"\"") : std::string(1, c);
            text += '"';
        }
        text += line_end;
    }
    return text;
}

Values plain_split(std::string_view text, char separator) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Values values;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            const size_t comma = line.find(separator, start);
            fields.emplace_back(
                line.substr(start, comma == std::string_view::npos ? comma : comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        values.push_back(std::move(fields));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return values;
}

bool utf16_marked(std::string_view text) {
    return text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF";
}

void check_with(std::string_view text, char separator) {
    const Read read = read_all(text, separator);

    if (utf16_marked(text)) {
        FUZZ_CHECK_MSG(
            !read.ok && read.error.line == 1 && read.error.column == 1 && read.records.empty(),
            "a UTF-16 text was not refused at its start");
        return;
    }
    if (text.find('"') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
        const Values plain = plain_split(text, separator);
        size_t widest = 0;
        for (const auto& fields : plain) widest = std::max(widest, fields.size());
        if (widest <= CsvLimits{}.fields && text.size() < CsvLimits{}.bytes) {
            FUZZ_CHECK_MSG(read.ok, "a text without quotes and carriage returns was refused");
            FUZZ_CHECK(read.values == plain);
        } else {
            FUZZ_CHECK_MSG(!read.ok, "a record over the field limit was read");
        }
    }
    // Under small limits, the same records up to the first one over them.
    const Read small = read_all(text, separator, {.fields = 3, .bytes = 12, .records = 5});
    FUZZ_CHECK(small.values.size() <= 5);
    for (size_t r = 0; r < small.values.size(); ++r) {
        FUZZ_CHECK(r < read.values.size() && small.values[r] == read.values[r]);
    }
    if (small.ok) FUZZ_CHECK(read.ok && small.values == read.values);
    if (!read.ok) {
        FUZZ_CHECK(read.error.line >= 1 && read.error.column >= 1 && !read.error.reason.empty());
        return;
    }

    size_t last_line = 0;
    for (size_t r = 0; r < read.records.size(); ++r) {
        const CsvRecord& record = read.records[r];
        FUZZ_CHECK(record.line > last_line);
        FUZZ_CHECK(!record.fields.empty());
        size_t line = record.line, column = 0;
        bool blank = true;
        for (size_t f = 0; f < record.fields.size(); ++f) {
            const CsvField& field = record.fields[f];
            FUZZ_CHECK(field.line > line || (field.line == line && field.column > column));
            line = field.line;
            column = field.column;
            blank = blank && read.values[r][f].empty();
        }
        FUZZ_CHECK(read.blank[r] == blank);
        last_line = record.line;
    }

    for (const char* line_end : {"\n", "\r\n"}) {
        const Read again = read_all(write_quoted(read.values, separator, line_end), separator);
        FUZZ_CHECK(again.ok);
        FUZZ_CHECK(again.values == read.values);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char separator : {',', ';', '\t'}) check_with(text, separator);
    return 0;
}
