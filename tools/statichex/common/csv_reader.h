// A strict reader of comma-separated values (RFC 4180): fields separated by
// ',', records ended by LF or CRLF, a field may be enclosed in double quotes
// and then hold commas, line ends and doubled quotes. Every field carries
// the line and column where it begins, for messages of the form
// "FILE:LINE:COLUMN: reason". A UTF-8 byte-order mark at the start is
// skipped; a final line end is optional.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct CsvField {
    std::string value;
    size_t line;
    size_t column;
};

struct CsvRecord {
    size_t line;  // where the record begins
    std::vector<CsvField> fields;
};

struct CsvSyntaxError {
    size_t line;
    size_t column;
    std::string reason;
};

// Splits text into records. Returns false at the first syntax error (a quote
// inside an unquoted field, text after a closing quote, a quoted field that
// never closes, a carriage return without its line feed), with *records
// holding the records before it.
[[nodiscard]] bool csv_parse(std::string_view text, std::vector<CsvRecord>* records,
                             CsvSyntaxError* error);
