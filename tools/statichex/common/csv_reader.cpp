// SPDX-License-Identifier: MIT
#include "statichex/common/csv_reader.h"

#include <algorithm>

#include "platform/platform.h"

namespace statichex_tool {

// Splits CSV text into records, one per call of next, and reports the first syntax error with its
// line and column. The constructor deals with byte-order marks, next moves position_, line_ and
// column_ forward together, and fail records an error that ends all further reading. Field values
// are gathered in values_, which is wiped and reused for each record, so a caller must finish with
// one record before asking for the next. The remaining functions count records ahead of a real
// read and handle separators and numbers in messages.
std::string counted(size_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for 65536 that is at i =
        // 2 with three left, giving "65,536". The test i > 0 keeps 123 from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

CsvReader::CsvReader(std::string_view text, char separator, CsvLimits limits)
    : text_(text), separator_(separator), limits_(limits) {
    values_.reserve(std::min(text.size(), limits.bytes));
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") {
        fail(1, 1, "the file is UTF-16 text (its byte order mark says so); save it as CSV UTF-8");
    } else if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        // Only position_ skips the mark; column_ stays 1, so the first field is still reported at
        // column 1.
        position_ = 3;
    }
}

CsvReader::~CsvReader() {
    if (!values_.empty()) secure_wipe(values_.data(), values_.size());
}

// Returns false so that next can report and leave in one statement. failed_ is never reset, and
// every later call of next returns false.
bool CsvReader::fail(size_t line, size_t column, std::string reason) {
    failed_ = true;
    error_ = {line, column, std::move(reason)};
    return false;
}

bool CsvReader::next(CsvRecord* record) {
    if (!values_.empty()) secure_wipe(values_.data(), values_.size());
    values_.clear();
    record->fields.clear();
    // The end of the text is tested before the record limit, so a file with exactly
    // limits_.records records reads to its end without an error.
    if (failed_ || position_ >= text_.size()) return false;
    if (records_ == limits_.records) {
        return fail(line_, 1, "more than " + counted(limits_.records) + " records (lines)");
    }
    ++records_;

    const size_t start = position_;
    const auto done = [this] { return position_ >= text_.size(); };
    const auto peek = [this](size_t ahead = 0) {
        return position_ + ahead < text_.size() ? text_[position_ + ahead] : '\0';
    };
    // The only way next moves forward, which keeps the line and column in step with the position.
    // A doubled quote or a CRLF therefore takes two calls.
    const auto advance = [this] {
        if (text_[position_] == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        ++position_;
    };
    // Every byte of the record passes here before it is kept, so the values
    // never outgrow the buffer reserved for the longest record.
    const auto too_long = [&] { return position_ - start >= limits_.bytes; };
    const auto refuse_length = [&] {
        return fail(line_, column_,
                    "a record longer than " + counted(limits_.bytes) +
                        " bytes (a quote that never closes, or not a CSV file)");
    };
    const auto field_end = [&] {
        return done() || peek() == separator_ || peek() == '\n' || peek() == '\r';
    };

    record->line = line_;
    for (;;) {
        // Tested before a field is read: with a limit of 1024, the start of the 1025th field
        // fails. Fields already read stay in the record, so a caller must not use it after false.
        if (record->fields.size() == limits_.fields) {
            return fail(line_, column_,
                        "more than " + counted(limits_.fields) + " fields in a record");
        }
        const size_t field_line = line_;
        const size_t field_column = column_;
        const size_t value_start = values_.size();
        if (peek() == '"' && !done()) {
            advance();
            for (;;) {
                if (done()) return fail(field_line, field_column, "quoted field never closes");
                if (too_long()) return refuse_length();
                if (peek() == '"') {
                    // A doubled quote stands for one: the field "a""b" yields a"b. A single quote
                    // closes the field.
                    if (peek(1) == '"' && position_ + 1 < text_.size()) {
                        values_.push_back('"');
                        advance();
                        advance();
                        continue;
                    }
                    advance();
                    break;
                }
                values_.push_back(peek());
                advance();
            }
            if (!field_end())
                return fail(line_, column_, "text after the closing quote of a field");
        } else {
            while (!field_end()) {
                if (too_long()) return refuse_length();
                if (peek() == '"') {
                    return fail(line_, column_,
                                "quote inside an unquoted field (enclose the field in quotes and "
                                "double the quote)");
                }
                values_.push_back(peek());
                advance();
            }
        }
        record->fields.push_back({{}, field_line, field_column});
        // The view stays good while later fields are appended, because values_ does not outgrow
        // its reserved size within a record.
        record->fields.back().value = std::string_view(values_).substr(value_start);
        // After a separator the loop always reads one more field, so "a," at the end of the text
        // gives two, the second empty. done() is needed because peek() also returns '\0' past the
        // end.
        if (!done() && peek() == separator_) {
            if (too_long()) return refuse_length();
            advance();
            continue;
        }
        if (done()) break;
        if (peek() == '\n') {
            advance();
            break;
        }
        // A CR counts only together with its LF; alone, or as the last byte of the text, it falls
        // through to the error.
        if (peek() == '\r' && peek(1) == '\n') {
            advance();
            advance();
            break;
        }
        return fail(line_, column_, "carriage return without a line feed");
    }
    return true;
}

bool csv_record_is_blank(const CsvRecord& record) {
    for (const CsvField& f : record.fields) {
        if (!f.value.empty()) return false;
    }
    return true;
}

bool csv_count_filled_records(std::string_view text, char separator, size_t* filled,
                              CsvSyntaxError* error) {
    CsvReader reader(text, separator);
    CsvRecord record;
    size_t count = 0;
    *filled = 0;
    while (reader.next(&record)) {
        ++count;
        // Takes the running count instead of adding one, so blank records between filled ones are
        // included and trailing ones are not: header, row, blank, row, blank gives 4.
        if (!csv_record_is_blank(record)) *filled = count;
    }
    if (reader.failed()) *error = reader.error();
    return !reader.failed();
}

bool csv_separator_from_name(std::string_view name, char* separator) {
    if (name == "tab" || name == "\\t" || name == "\t") {
        *separator = '\t';
        return true;
    }
    // The two-character "\t" and the word "tab" must be matched above, since this refuses every
    // name that is not one character long.
    if (name.size() != 1) return false;
    const char c = name[0];
    const bool letter_or_digit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '"' || c == '\r' || c == '\n' || letter_or_digit) return false;
    *separator = c;
    return true;
}

std::string csv_separator_shown(char separator) {
    if (separator == '\t') return "a tab";
    return std::string("'") + separator + "'";
}

}  // namespace statichex_tool
