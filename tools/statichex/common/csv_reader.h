// A strict reader of comma-separated values (RFC 4180): fields separated by
// ',' (or another separator the caller names: spreadsheets export ';' where
// the comma is the decimal mark, and tabs), records ended by LF or CRLF, a
// field may be enclosed in double quotes and then hold separators, line ends
// and doubled quotes. Every field carries the line and column where it
// begins, for messages of the form "FILE:LINE:COLUMN: reason". A UTF-8
// byte-order mark at the start is skipped; a UTF-16 one is refused by name;
// a final line end is optional.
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

// Splits text into records at separator, which must not be '"', CR or LF
// (csv_separator_from_name gives one). Returns false at the first syntax
// error (a quote inside an unquoted field, text after a closing quote, a
// quoted field that never closes, a carriage return without its line feed),
// with *records holding the records before it; or at once, at line 1 column
// 1, for a text that begins with a UTF-16 byte-order mark (either order),
// whose reason says to save the file as CSV UTF-8.
[[nodiscard]] bool csv_parse(std::string_view text, std::vector<CsvRecord>* records,
                             CsvSyntaxError* error, char separator = ',');

// Whether every field of a record is empty: an empty line, or a row of bare
// separators (",,,", what a spreadsheet exports for an empty row).
bool csv_record_is_blank(const CsvRecord& record);

// The separator a user names: one character other than '"', CR, LF, a
// letter or a digit, or "tab" (also "\t" as typed), for a tab. False for
// anything else.
[[nodiscard]] bool csv_separator_from_name(std::string_view name, char* separator);

// How to name a separator in a message: "';'" or "a tab".
std::string csv_separator_shown(char separator);
