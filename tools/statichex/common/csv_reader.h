// SPDX-License-Identifier: MIT
// A strict reader of comma-separated values (RFC 4180): fields separated by
// ',' (or another separator the caller names: spreadsheets export ';' where
// the comma is the decimal mark, and tabs), records ended by LF or CRLF, a
// field may be enclosed in double quotes and then hold separators, line ends
// and doubled quotes. Every field carries the line and column where it
// begins, for messages of the form "FILE:LINE:COLUMN: reason". A UTF-8
// byte-order mark at the start is skipped; a UTF-16 one is refused by name;
// a final line end is optional.
//
// Records are read one at a time, so that reading a file takes the text
// itself, one record's values and one record's field positions: never a
// structure per field of the whole file, whose size a file of bare
// separators or line ends would multiply many times over.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace statichex_tool {

// A field's value points into the reader's buffer: valid until the next
// call of CsvReader::next or the reader's end, whichever comes first.
struct CsvField {
    std::string_view value;
    size_t line;
    size_t column;
};

struct CsvRecord {
    size_t line = 0;  // where the record begins
    std::vector<CsvField> fields;
};

struct CsvSyntaxError {
    size_t line;
    size_t column;
    std::string reason;
};

// What a reader refuses before its memory would grow with a hostile file.
// fields bounds one record's fields (so its table of positions), bytes one
// record's length from its first byte to its line end (so its values), and
// records the records of the file, blank ones included (so what a caller
// keeps per record). The defaults hold every devices CSV or record file a
// production run makes, up to a whole spreadsheet's 1,048,576 rows.
struct CsvLimits {
    size_t fields = 1024;
    size_t bytes = 64 * 1024;
    size_t records = 2 * 1024 * 1024;
};

class CsvReader {
   public:
    // Reads text, which must outlive the reader, at separator, which must
    // not be '"', CR or LF (csv_separator_from_name gives one).
    explicit CsvReader(std::string_view text, char separator = ',', CsvLimits limits = {});
    ~CsvReader();  // wipes the values: cells may be setup codes
    CsvReader(const CsvReader&) = delete;
    CsvReader& operator=(const CsvReader&) = delete;

    // Reads the next record into *record, wiping the previous one's values
    // first. False at the end of the text, and at the first syntax error,
    // after which error() describes it: a quote inside an unquoted field,
    // text after a closing quote, a quoted field that never closes, a
    // carriage return without its line feed, a record over one of the
    // limits (at the line and column where it went over, never showing a
    // value); or at once, at line 1 column 1, for a text that begins with a
    // UTF-16 byte-order mark (either order), whose reason says to save the
    // file as CSV UTF-8.
    [[nodiscard]] bool next(CsvRecord* record);

    bool failed() const { return failed_; }
    const CsvSyntaxError& error() const { return error_; }

   private:
    bool fail(size_t line, size_t column, std::string reason);

    std::string_view text_;
    char separator_;
    CsvLimits limits_;
    size_t position_ = 0;
    size_t line_ = 1;
    size_t column_ = 1;
    size_t records_ = 0;
    // Reserved once for the longest record allowed, so that it never moves:
    // a reallocation would leave a copy of the cells behind, and the views
    // handed out point into it.
    std::string values_;
    bool failed_ = false;
    CsvSyntaxError error_{0, 0, {}};
};

// Whether every field of a record is empty: an empty line, or a row of bare
// separators (",,,", what a spreadsheet exports for an empty row).
bool csv_record_is_blank(const CsvRecord& record);

// Reads the whole text to count its records up to the last one that is not
// blank (the header included), into *filled; false, with *error as next
// gives it, at a syntax error or a record over the default limits. A caller
// that counts first refuses a text before it keeps anything of it, and
// reserves its rows so that they never move: a vector's growth would double
// them for a moment and leave copies of them behind.
[[nodiscard]] bool csv_count_filled_records(std::string_view text, char separator, size_t* filled,
                                            CsvSyntaxError* error);

// The separator a user names: one character other than '"', CR, LF, a
// letter or a digit, or "tab" (also "\t" as typed), for a tab. False for
// anything else.
[[nodiscard]] bool csv_separator_from_name(std::string_view name, char* separator);

// How to name a separator in a message: "';'" or "a tab".
std::string csv_separator_shown(char separator);

// n with its thousands grouped by commas, 65536 as "65,536": the counts and
// limits as a person reads them in a message.
std::string counted(size_t n);

}  // namespace statichex_tool
