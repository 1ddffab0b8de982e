// The command-line tool's CSV reader, which batch runs on the devices file
// of a production run, with each of the separators spreadsheets export
// (',', ';', tab). On any text it returns; a text it accepts reads back to
// the same field values when written out again with every field quoted (LF
// or CRLF line ends); records and fields carry ascending positions; a text
// without quotes and carriage returns reads exactly as a plain split at line
// feeds and the separator; and a text that begins with a UTF-16 byte order
// mark is refused at its first byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/csv_reader.h"
#include "fuzz_check.h"

namespace {

using Values = std::vector<std::vector<std::string>>;

Values values_of(const std::vector<CsvRecord>& records) {
    Values values;
    for (const CsvRecord& record : records) {
        std::vector<std::string> fields;
        for (const CsvField& field : record.fields) fields.push_back(field.value);
        values.push_back(std::move(fields));
    }
    return values;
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
            fields.emplace_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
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
    std::vector<CsvRecord> records;
    CsvSyntaxError error{};
    const bool ok = csv_parse(text, &records, &error, separator);

    if (utf16_marked(text)) {
        FUZZ_CHECK_MSG(!ok && error.line == 1 && error.column == 1 && records.empty(),
                       "a UTF-16 text was not refused at its start");
        return;
    }
    if (text.find('"') == std::string_view::npos && text.find('\r') == std::string_view::npos) {
        FUZZ_CHECK_MSG(ok, "a text without quotes and carriage returns was refused");
        FUZZ_CHECK(values_of(records) == plain_split(text, separator));
    }
    if (!ok) {
        FUZZ_CHECK(error.line >= 1 && error.column >= 1 && !error.reason.empty());
        return;
    }

    size_t last_line = 0;
    for (const CsvRecord& record : records) {
        FUZZ_CHECK(record.line > last_line);
        FUZZ_CHECK(!record.fields.empty());
        size_t line = record.line, column = 0;
        bool blank = true;
        for (const CsvField& field : record.fields) {
            FUZZ_CHECK(field.line > line || (field.line == line && field.column > column));
            line = field.line;
            column = field.column;
            blank = blank && field.value.empty();
        }
        FUZZ_CHECK(csv_record_is_blank(record) == blank);
        last_line = record.line;
    }

    const Values values = values_of(records);
    for (const char* line_end : {"\n", "\r\n"}) {
        std::vector<CsvRecord> again;
        FUZZ_CHECK(csv_parse(write_quoted(values, separator, line_end), &again, &error, separator));
        FUZZ_CHECK(values_of(again) == values);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const char separator : {',', ';', '\t'}) check_with(text, separator);
    return 0;
}
