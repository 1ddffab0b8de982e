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
    // Arguments the command does not take are not repeated back: a setup
    // code typed without its flag would otherwise land in a log.
    app.failure_message([](const CLI::App* failed, const CLI::Error& e) -> std::string {
        if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
            return "The command has arguments that it does not take (not repeated here).\n"
                   "Run with --help for more information.\n";
        }
        return CLI::FailureMessage::simple(failed, e);
    });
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
