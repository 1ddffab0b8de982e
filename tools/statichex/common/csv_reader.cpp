#include "common/csv_reader.h"

namespace {

struct Cursor {
    std::string_view text;
    size_t position = 0;
    size_t line = 1;
    size_t column = 1;

    bool done() const { return position >= text.size(); }
    char peek(size_t ahead = 0) const {
        return position + ahead < text.size() ? text[position + ahead] : '\0';
    }
    bool has(size_t ahead) const { return position + ahead < text.size(); }
    void advance() {
        if (text[position] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
        ++position;
    }
};

bool fail(CsvSyntaxError* error, size_t line, size_t column, std::string reason) {
    *error = {line, column, std::move(reason)};
    return false;
}

// At a line end (LF or CRLF) or the end of the text: consumes the line end.
// Returns false when the cursor is at none of them.
bool take_record_end(Cursor& c) {
    if (c.done()) return true;
    if (c.peek() == '\n') {
        c.advance();
        return true;
    }
    if (c.peek() == '\r' && c.has(1) && c.peek(1) == '\n') {
        c.advance();
        c.advance();
        return true;
    }
    return false;
}

}  // namespace

bool csv_parse(std::string_view text, std::vector<CsvRecord>* records, CsvSyntaxError* error,
               char separator) {
    records->clear();
    Cursor c{text};
    if (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF") {
        return fail(error, 1, 1,
                    "the file is UTF-16 text (its byte order mark says so); save it as CSV UTF-8");
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") c.position = 3;
    const auto field_end = [&c, separator] {
        return c.done() || c.peek() == separator || c.peek() == '\n' || c.peek() == '\r';
    };

    while (!c.done()) {
        CsvRecord record{c.line, {}};
        for (;;) {
            CsvField field{{}, c.line, c.column};
            if (c.peek() == '"' && !c.done()) {
                const size_t open_line = c.line;
                const size_t open_column = c.column;
                c.advance();
                for (;;) {
                    if (c.done()) {
                        return fail(error, open_line, open_column, "quoted field never closes");
                    }
                    if (c.peek() == '"') {
                        if (c.has(1) && c.peek(1) == '"') {
                            field.value.push_back('"');
                            c.advance();
                            c.advance();
                            continue;
                        }
                        c.advance();
                        break;
                    }
                    field.value.push_back(c.peek());
                    c.advance();
                }
                if (!field_end()) {
                    return fail(error, c.line, c.column, "text after the closing quote of a field");
                }
            } else {
                while (!field_end()) {
                    if (c.peek() == '"') {
                        return fail(error, c.line, c.column,
                                    "quote inside an unquoted field (enclose the field in quotes "
                                    "and double the quote)");
                    }
                    field.value.push_back(c.peek());
                    c.advance();
                }
            }
            record.fields.push_back(std::move(field));
            if (!c.done() && c.peek() == separator) {
                c.advance();
                continue;
            }
            if (!take_record_end(c)) {
                return fail(error, c.line, c.column, "carriage return without a line feed");
            }
            break;
        }
        records->push_back(std::move(record));
    }
    return true;
}

bool csv_record_is_blank(const CsvRecord& record) {
    for (const CsvField& f : record.fields) {
        if (!f.value.empty()) return false;
    }
    return true;
}

bool csv_separator_from_name(std::string_view name, char* separator) {
    if (name == "tab" || name == "\\t" || name == "\t") {
        *separator = '\t';
        return true;
    }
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
