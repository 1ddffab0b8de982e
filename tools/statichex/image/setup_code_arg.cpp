/*
 * Takes a setup code from the command line argument, or from standard input when the argument is
 * "-", and turns it into a number. Both ways meet in one string that parse_setup_code_text judges,
 * and the text copies made here are wiped on success and on failure.
 */
#include "image/setup_code_arg.h"

#include "common/report.h"
#include "common/secrets.h"
#include "image/request_values.h"
#include "os/os.h"
#include "platform/platform.h"

namespace statichex_tool {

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
    if (ok && !too_long) *text = line;
    // Runs before the results are judged, so the buffer is cleared on each path.
    secure_wipe(line, sizeof line);
    if (!ok) *error = "no setup code on standard input";
    // Set last, so that this reason wins when the read failed and the line was also too long.
    if (too_long) *error = "the line on standard input is too long for a setup code";
    return ok && !too_long;
}

}  // namespace

bool read_setup_code_argument(std::string* argument, uint32_t* code, const Reporter& report,
                              std::string* error) {
    std::string text;
    // Warns before the code is parsed: even a code that is then refused has already been visible.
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
    // text holds its own copy by now, so the argument can be cleared before parsing.
    wipe_string(argument);
    const bool ok = parse_setup_code_text(text, code, error);
    wipe_string(&text);
    if (ok && is_trivial_setup_code(*code)) warn_trivial_setup_code(report);
    return ok;
}

}  // namespace statichex_tool
