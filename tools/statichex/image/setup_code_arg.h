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

namespace statichex_tool {

// Warns on standard error that a setup code is one anyone would try first;
// the code itself is never shown.
void warn_trivial_setup_code();

[[nodiscard]] bool read_setup_code_argument(std::string* argument, uint32_t* code,
                                            std::string* error);

}  // namespace statichex_tool
