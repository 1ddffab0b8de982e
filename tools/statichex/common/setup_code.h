// SPDX-License-Identifier: MIT
// A setup code: its text forms, the codes anyone would try first, and the
// code given on the command line.
//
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
#include <string_view>

#include "statichex/common/report.h"

namespace statichex_tool {

// Why a text is no setup code, as every reader of one says it.
constexpr char SETUP_CODE_FORM_TEXT[] =
    "a setup code is 8 decimal digits, written 12345678 or 123-45-678";

// Setup code: 1 to 8 decimal digits (leading zeros allowed), 0 to 99999999.
[[nodiscard]] bool parse_setup_code(std::string_view text, uint32_t* out);
// A setup code as a person writes it: exactly eight digits ("01234567") or
// the form printed on labels ("012-34-567"). Anything else, a shorter digit
// string included (a spreadsheet may have dropped a leading zero), is
// refused with a reason in *error that never repeats the text.
[[nodiscard]] bool parse_setup_code_text(std::string_view text, uint32_t* out, std::string* error);
// The label form of a code: "123-45-678".
std::string format_setup_code(uint32_t code);
// Codes anyone would try first: all eight digits equal, 12345678, 87654321.
bool is_trivial_setup_code(uint32_t code);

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
