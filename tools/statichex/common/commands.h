// The subcommands of statichex. Each add_* registers its subcommand, options
// and help text on app; when the subcommand is chosen its run stores the
// tool's exit code in *exit_code.
#pragma once

#include <CLI/CLI.hpp>

void add_gen_command(CLI::App& app, int* exit_code);
void add_batch_command(CLI::App& app, int* exit_code);
void add_inspect_command(CLI::App& app, int* exit_code);
void add_verify_command(CLI::App& app, int* exit_code);
void add_emulate_command(CLI::App& app, int* exit_code);
