// SPDX-License-Identifier: MIT
#include "statichex/common/setup_code.h"

#include "image/image.h"
#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/os/os.h"

namespace statichex_tool {

bool parse_setup_code(std::string_view text, uint32_t* out) {
    // Eight digits give at most 99999999, so value cannot overflow 32 bits below.
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = value;
    return true;
}

bool parse_setup_code_text(std::string_view text, uint32_t* out, std::string* error) {
    char digits[8];
    size_t n = 0;
    // The size is compared first, so text[3] and text[6] exist when they are read.
    const bool label_form = text.size() == 10 && text[3] == '-' && text[6] == '-';
    if (label_form || text.size() == 8) {
        // A character that is no digit ends the loop with n below 8, which makes ok false.
        // "123-45-678" skips indexes 3 and 6 and leaves 12345678, so neither form can overrun
        // digits.
        for (size_t i = 0; i < text.size(); ++i) {
            if (label_form && (i == 3 || i == 6)) continue;
            if (text[i] < '0' || text[i] > '9') break;
            digits[n++] = text[i];
        }
    }
    const bool ok = n == 8 && parse_setup_code(std::string_view(digits, n), out);
    secure_wipe(digits, sizeof digits);
    if (!ok) *error = SETUP_CODE_FORM_TEXT;
    return ok;
}

std::string format_setup_code(uint32_t code) {
    // The code's last eight digits, in the library's password form.
    char text[PASSWORD_TEXT_SIZE] = {};
    if (image_format_password(static_cast<int32_t>(code % (uint32_t{SETUP_CODE_MAX} + 1)), text) !=
        0) {
        // The failure reaches the caller only as an empty string.
        return {};
    }
    std::string out(text);
    secure_wipe(text, sizeof text);
    return out;
}

bool is_trivial_setup_code(uint32_t code) {
    // Among codes of up to eight digits, the multiples of 11111111 are exactly those with all
    // digits equal: 77777777 is 7 * 11111111, and 0 stands for 00000000.
    return code % 11111111 == 0 || code == 12345678 || code == 87654321;
}

void warn_trivial_setup_code(const Reporter& report) {
    report.warning(concat(TRIVIAL_SETUP_CODE_TEXT, "; give each device a random code"));
}

namespace {

constexpr char PROMPT[] = "setup code (12345678 or 123-45-678): ";

// One line of standard input: typed without echo on a terminal (the prompt
// on standard error), else as sent (a pipe, a file).
bool read_code_line(std::string* text, std::string* error) {
    char line[64] = {};
    bool ok = false;
    bool too_long = false;
    if (os_stdin_is_terminal()) {
        ok = os_read_hidden_line(PROMPT, line, sizeof line, &too_long);
    } else {
        ok = os_read_stdin_line(line, sizeof line, &too_long);
    }
    // Copied out before the buffer is wiped, and only when the line fitted, so a cut line never
    // reaches the parser.
    if (ok && !too_long) *text = line;
    secure_wipe(line, sizeof line);
    if (!ok) *error = "no setup code on standard input";
    // Comes after the !ok case, so that when both hold the length is the reason given.
    if (too_long) *error = "the line on standard input is too long for a setup code";
    return ok && !too_long;
}

}  // namespace

bool read_setup_code_argument(std::string* argument, uint32_t* code, const Reporter& report,
                              std::string* error) {
    std::string text;
    if (*argument != "-") {
        report.warning(
            "a setup code on the command line can be read by every user of this machine (the "
            "process list, the shell's history); give --setup-code - and send the code on "
            "standard input");
    }
    if (*argument == "-") {
        if (!read_code_line(&text, error)) {
            wipe_string(argument);
            return false;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    } else {
        text = *argument;
    }
    // Must follow the copy into text, since it empties *argument. From here the code's characters
    // are in text alone, which is wiped in turn once parsed.
    wipe_string(argument);
    // The parser's size test is exact: a '\r' left from a CRLF line would make nine characters and
    // refuse a good code, which is why line ends are stripped first.
    const bool ok = parse_setup_code_text(text, code, error);
    wipe_string(&text);
    // A failed parse leaves *code unset, so ok has to be tested before it is read.
    if (ok && is_trivial_setup_code(*code)) warn_trivial_setup_code(report);
    return ok;
}

}  // namespace statichex_tool
