// SPDX-License-Identifier: MIT
#include "statichex/common/input.h"

#include "statichex/common/report.h"

#include "statichex/os/os.h"

namespace statichex_tool {

bool read_input(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    if (path == "-" && os_stdin_is_terminal()) {
        out->clear();
        *error = "standard input is a terminal, not a file: name the file, or send it in with "
                 "'< FILE' or a pipe";
        return false;
    }
    // os_reason runs only when the read fails: it hides code-shaped values in *error, such as a
    // path of eight digits, and its constant false becomes the result.
    return os_read_file(path, max_size, out, error) || os_reason(error);
}

}  // namespace statichex_tool
