// statichex: static-data images for device programming, from the command line.
#include <CLI/CLI.hpp>

#include "atomic_file.h"
#include "commands.h"
#include "tool.h"

int main(int argc, char** argv) {
    CLI::App app{
        "statichex: static-data images (setup code, setup ID, SRP-6a salt and verifier, "
        "instance UUID, payload) as Intel HEX.\n"
        "Exit status: 0 success, 1 a failed check, 2 bad usage or input."};
    app.require_subcommand(1);
    app.set_help_all_flag("--help-all", "Help on every subcommand");

    int exit_code = EXIT_SUCCESS_CODE;
    add_gen_command(app, &exit_code);
    add_batch_command(app, &exit_code);
    add_inspect_command(app, &exit_code);
    add_verify_command(app, &exit_code);
    add_emulate_command(app, &exit_code);
    install_interrupt_cleanup();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
    }
    return exit_code;
}
