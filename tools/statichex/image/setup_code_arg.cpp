#include "image/setup_code_arg.h"

#include <cstdio>

#include "platform/platform.h"
#include "image/request.h"
#include "common/tool.h"

bool read_setup_code_argument(std::string* argument, uint32_t* code, std::string* error) {
    std::string text;
    if (*argument == "-") {
        if (stdin_is_terminal()) {
            std::fputs("setup code (12345678 or 123-45-678): ", stderr);
            std::fflush(stderr);
        }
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
    wipe_string(argument);
    const bool ok = parse_setup_code_text(text, code, error);
    wipe_string(&text);
    if (ok && is_trivial_setup_code(*code)) warn_trivial_setup_code();
    return ok;
}
