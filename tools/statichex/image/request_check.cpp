// SPDX-License-Identifier: MIT
// The request as a person wrote it, checked against what the library reads.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/text.h"
#include "statichex/image/request_check.h"
#include "statichex/image/request_values.h"

namespace statichex_tool {

namespace {

// The longest token that check_payload decodes itself; a longer one is passed on for the library
// to refuse.
constexpr size_t PAYLOAD_TOKEN_MAX = PAYLOAD_TEXT_SIZE - 1;

// A byte's value as the reasons write it: "0x" and two uppercase digits.
std::string byte_text(unsigned char c) {
    return concat("0x", composed(hex_upper(std::span(&c, 1))));
}

// A carriage return is not a blank here, so it has to be cut from a line before trim can reach the
// blanks in front of it.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Only narrows the view. A line of nothing but blanks becomes empty, which is how the caller
// recognises a blank line.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A line's first word and whether anything follows it on the line.
struct Words {
    // A view into the caller's text, valid only as long as that text is.
    std::string_view first;
    bool more = false;
};

// Expects trimmed text. A trailing blank would set more with nothing behind it, and a leading one
// would give an empty first, whose first character the checks below read. "123 45" gives "123" and
// more = true.
Words split_first(std::string_view trimmed) {
    size_t end = 0;
    while (end < trimmed.size() && !is_blank(trimmed[end])) ++end;
    return {trimmed.substr(0, end), end < trimmed.size()};
}

// What follows a number: "'h'", or "a blank" when the word ended.
std::string what_follows(const Words& w, size_t digits) {
    // digits counts the characters already taken from the word, a 0x prefix included, so it is
    // also the index of the first one left over. For "123-45-678" and 3 this quotes '-'.
    if (digits < w.first.size()) return concat("'", w.first[digits], "'");
    return "a blank and more text";
}

// The bytes a line may hold: printable ASCII, the tab, and one carriage
// return at its end (CRLF files). Returns the reason for any other byte.
bool bytes_are_plain(std::string_view line, size_t number, std::string* error) {
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == 0) {
            *error = concat(
                "line ", number,
                " holds a zero byte, where the library stops reading the request; remove it");
            return false;
        }
        if (c >= 0x80) {
            *error = concat("line ", number, " holds a byte that is not ASCII (",
                            composed(byte_text(c)), "); a request is plain ASCII text");
            return false;
        }
        if (c < 0x20 && c != '\t' && !(c == '\r' && i + 1 == line.size())) {
            *error = concat("line ", number, " holds a control character (", composed(byte_text(c)),
                            "); a request is plain ASCII text");
            return false;
        }
        if (c == 0x7F) {
            *error = concat("line ", number,
                            " holds a control character (0x7F); a request is plain ASCII text");
            return false;
        }
    }
    return true;
}

bool check_base_address(std::string_view line, std::string* error) {
    const Words w = split_first(line);
    if (w.first[0] == '+' || w.first[0] == '-') {
        *error = "line 1 holds a sign before the base address; write the address as "
                 "hexadecimal digits alone (0x optional)";
        return false;
    }
    size_t start = 0;
    if (w.first.size() > 2 && w.first[0] == '0' && (w.first[1] == 'x' || w.first[1] == 'X') &&
        is_hex_digit(w.first[2])) {
        start = 2;
    }
    size_t end = start;
    uint32_t value = 0;
    while (end < w.first.size() && is_hex_digit(w.first[end])) {
        value = value << 4 | static_cast<uint32_t>(hex_digit_value(w.first[end]));
        ++end;
    }
    const size_t digits = end - start;
    if (digits == 0 || digits > 8) return true;  // the library refuses it (-2)
    if (end == w.first.size() && !w.more) return true;
    *error = concat("line 1 holds more than the base address: ", composed(what_follows(w, end)),
                    " after its digits; the library would read the base address ",
                    composed(format_base_address(value)),
                    " and ignore the rest; write the address alone");
    return false;
}

bool check_setup_code(std::string_view line, std::string* error, bool* trivial_code) {
    const Words w = split_first(line);
    if (w.first[0] == '+' || w.first[0] == '-') {
        *error = "line 2 holds a sign before the setup code; write its 8 digits alone";
        return false;
    }
    size_t digits = 0;
    while (digits < w.first.size() && is_digit(w.first[digits])) ++digits;
    if (digits == 0) return true;  // the library refuses it (-3)
    if (digits < w.first.size() || w.more) {
        *error =
            concat("line 2 holds more than the setup code: ", composed(what_follows(w, digits)),
                   " after ", digits, digits == 1 ? " digit" : " digits",
                   "; the library would read only the ", digits, digits == 1 ? " digit" : " digits",
                   " before it as the code; write the 8 digits without separators "
                   "(12345678, not 123-45-678)");
        return false;
    }
    if (digits != 8) {
        *error = concat("line 2 holds a setup code of ", digits, digits == 1 ? " digit" : " digits",
                        "; a setup code has exactly 8",
                        digits < 8 ? " (the library would read it with leading zeros added)" : "",
                        "; write all 8 digits");
        return false;
    }
    uint32_t code = 0;
    std::string ignored;
    if (!parse_setup_code_text(w.first, &code, &ignored)) return true;
    *trivial_code = is_trivial_setup_code(code);
    secure_wipe(&code, sizeof code);
    return true;
}

bool check_setup_id(std::string_view line, std::string* error) {
    const Words w = split_first(line);
    if (!w.more || w.first.size() > 4) return true;  // a long ID: the library refuses it (-4)
    *error = concat("line 3 holds more than the setup ID: a blank and more text after \"",
                    redacted(w.first), "\"; the library would store \"", redacted(w.first),
                    "\" alone; write the setup ID as one word of 1 to 4 characters");
    return false;
}

// Parses the whole trimmed line, not its first word, so a second word fails on the length. The
// parsed bytes are dropped; only the verdict counts.
bool check_uuid(std::string_view line, std::string* error) {
    std::array<uint8_t, 16> uuid{};
    if (parse_uuid(line, &uuid)) return true;
    *error = "line 4 is not one instance UUID in the 8-4-4-4-12 form "
             "(XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, hexadecimal digits) and nothing else";
    return false;
}

bool check_payload(std::string_view line, std::string* error) {
    const Words w = split_first(line);
    if (w.more) {
        *error = "line 5 holds more than one word; the library would decode the first alone; "
                 "write the payload as one base64 token";
        return false;
    }
    // "=" needs this exception: base64_decode_strict refuses it, as a padded text must have a
    // length divisible by 4.
    if (w.first == "=" || w.first.size() > PAYLOAD_TOKEN_MAX) return true;  // long: -6
    std::vector<uint8_t> bytes;
    if (base64_decode_strict(w.first, &bytes)) return true;
    *error = "line 5 is not standard base64 (RFC 4648, padding optional): the library stops at "
             "the first '=', drops a lone last character and refuses other characters; write "
             "the payload as one base64 token, or '=' for none";
    return false;
}

}  // namespace

bool check_written_request(std::string_view text, std::string* error, bool* trivial_code) {
    *trivial_code = false;
    if (text.empty()) {
        *error = "the request is empty: it is three lines (base address, setup code, setup ID) "
                 "or five (and instance UUID, payload)";
        return false;
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        *error = "the request begins with a UTF-8 byte order mark (EF BB BF), which the library "
                 "would read as no base address (result -2); save the file without it";
        return false;
    }
    std::vector<std::string_view> lines;
    size_t line_ends = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        ++line_ends;
        start = end + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!bytes_are_plain(lines[i], i + 1, error)) return false;
        if (!lines[i].empty() && lines[i].back() == '\r') lines[i].remove_suffix(1);
        lines[i] = trim(lines[i]);
    }
    // Blanks after the last line end change nothing; the library never reaches them.
    if (lines.size() > line_ends && lines.back().empty()) lines.pop_back();

    size_t filled = lines.size();
    while (filled > 0 && lines[filled - 1].empty()) --filled;
    for (size_t i = 0; i < filled; ++i) {
        if (lines[i].empty()) {
            *error =
                concat("line ", i + 1,
                       " is blank; the library reads each value from its own line and counts every "
                       "line end, so a blank line shifts the values below it; remove it");
            return false;
        }
    }
    // Blank lines behind a complete five-line request change nothing.
    if (filled < lines.size() && filled != 5) {
        const char* form = line_ends >= 4 ? "five-line" : "three-line";
        *error = concat("line ", filled + 1, " is blank; the library counts every line end (",
                        line_ends, " here) and would read the ", form, " form, with line ",
                        filled + 1, " empty; remove the blank lines at the end");
        return false;
    }
    if (filled < 3) return true;  // the library refuses it (-1, -3 or -4)
    if (filled != 3 && filled != 5) {
        *error = concat("the request has ", filled,
                        " lines; it has 3 (base address, setup code, setup ID) or 5 (those, the "
                        "instance UUID and the payload)");
        return false;
    }
    if (!check_base_address(lines[0], error)) return false;
    if (!check_setup_code(lines[1], error, trivial_code)) return false;
    if (!check_setup_id(lines[2], error)) return false;
    if (filled == 5) {
        if (!check_uuid(lines[3], error)) return false;
        if (!check_payload(lines[4], error)) return false;
    }
    return true;
}

}  // namespace statichex_tool
