// SPDX-License-Identifier: MIT
// Reading the files and streams a command is given.
#pragma once

#include <cstddef>
#include <string>

namespace statichex_tool {

// Reads a whole file ("-" is standard input) into *out. Refuses files larger
// than max_size bytes, so that a wrong argument (a device node, a huge file)
// cannot exhaust memory. Refuses "-" when standard input is a terminal, with
// how to give the input in *error, where the read would wait without a
// word. On failure returns false with a reason in *error.
[[nodiscard]] bool read_input(const std::string& path, size_t max_size, std::string* out,
                              std::string* error);

}  // namespace statichex_tool
