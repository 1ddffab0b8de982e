// A setup code given on the command line: its digits, or "-" to read one
// line from standard input, so that the code need not appear in the process
// list or the shell's history.
#pragma once

#include <cstdint>
#include <string>

[[nodiscard]] bool read_setup_code_argument(std::string* argument, uint32_t* code, std::string* error);
