/*
 * Takes a setup code from an argument or from standard input, wipes the texts it passed through
 * and leaves the checking of the digits to parse_setup_code.
 */
#include "setup_code_arg.h"

#include <cstdio>

#include "platform/platform.h"
#include "request.h"
#include "tool.h"

bool read_setup_code_argument(std::string* argument, uint32_t* code, std::string* error) {
    std::string text;
    if (*argument == "-") {
        char line[64] = {};
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            *error = "no setup code on standard input";
            return false;
        }
        text = line;
        secure_wipe(line, sizeof line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    } else {
        text = *argument;
    }
    // Wiped before parsing, so the caller's copy is gone whether or not the code is good.
    wipe_string(argument);
    // "123-45-678", the form printed on devices, is accepted as well.
    if (text.size() == 10 && text[3] == '-' && text[6] == '-') {
        // The later dash goes first, so that index 3 still holds: 123-45-678, 123-45678, 12345678.
        text.erase(6, 1);
        text.erase(3, 1);
    }
    const bool ok = parse_setup_code(text, code);
    wipe_string(&text);
    if (!ok) *error = "the setup code must be 1 to 8 decimal digits (or 123-45-678)";
    return ok;
}
