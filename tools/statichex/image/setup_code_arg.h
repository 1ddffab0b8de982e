// A setup code given on the command line: its digits, or "-" to read one
// line from standard input, so that the code need not appear in the process
// list or the shell's history; on a terminal it is typed after a prompt on
// standard error, with the echo off. Takes exactly 8 digits or the label form
// 123-45-678 (parse_setup_code_text); warns on standard error about a code
// that anyone would try first, and about a code given on the command line,
// where every user of the machine can read it. The argument's text is wiped.
#pragma once

#include <cstdint>
#include <string>

#include "common/report.h"

namespace statichex_tool {

// What every warning about a trivial setup code says first (the advice that
// follows depends on where the code came from); the code is never shown.
constexpr char TRIVIAL_SETUP_CODE_TEXT[] =
    "the setup code is one that anyone would try first (all digits equal, 12345678 or "
    "87654321)";

// Warns through report that a setup code is one anyone would try first.
void warn_trivial_setup_code(const Reporter& report);

// Reads the argument's code into *code; the warnings about it go through
// report. On failure returns false with the reason in *error.
[[nodiscard]] bool read_setup_code_argument(std::string* argument, uint32_t* code,
                                            const Reporter& report, std::string* error);

}  // namespace statichex_tool
