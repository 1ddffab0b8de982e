// SPDX-License-Identifier: MIT
// The subcommands of statichex. Each add_* registers its subcommand, options
// and help text on app; when the subcommand is chosen its run stores the
// tool's exit code in *exit_code.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

#include "statichex/common/csv_reader.h"

namespace statichex_tool {

void add_gen_command(CLI::App& app, int* exit_code);
void add_batch_command(CLI::App& app, int* exit_code);
void add_inspect_command(CLI::App& app, int* exit_code);
void add_verify_command(CLI::App& app, int* exit_code);
void add_emulate_command(CLI::App& app, int* exit_code);
void add_check_layout_command(CLI::App& app, int* exit_code);

// --separator CHAR of a command that reads a devices CSV: ';', "tab" and the
// like (csv_separator_from_name) into *separator.
inline void add_separator_option(CLI::App* command, char* separator) {
    command
        ->add_option_function<std::string>(
            "--separator",
            // The check below has refused every name this would not take.
            [separator](const std::string& name) {
                (void)csv_separator_from_name(name, separator);
            },
            "The CSV's field separator, when not ',': e.g. ';' (spreadsheets where the comma is "
            "the decimal mark) or 'tab'")
        ->type_name("CHAR")
        ->check(CLI::Validator(
            [](std::string& name) {
                char ignored = 0;
                return csv_separator_from_name(name, &ignored)
                           ? std::string()
                           : std::string("not one character other than a quote, a letter or a "
                                         "digit, or tab");
            },
            // No name of its own: --help shows the option's one CHAR.
            ""));
}

}  // namespace statichex_tool
