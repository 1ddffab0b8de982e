// SPDX-License-Identifier: MIT
// statichex: static-data images for device programming, from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/os/os.h"

namespace statichex_tool {

namespace {

constexpr char VERSION_TEXT[] = "statichex " STATICHEX_VERSION;

// Levenshtein distance, for "did you mean" on a mistyped name.
size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The nearest of names, when it is near enough to be a typo; else empty.
std::string nearest(std::string_view typed, const std::vector<std::string>& names) {
    std::string best;
    size_t best_distance = 3;
    for (const std::string& name : names) {
        const size_t d = edit_distance(typed, name);
        if (d < best_distance) {
            best_distance = d;
            best = name;
        }
    }
    return best;
}

// A word that may be shown back to the user: a name someone typed for a
// subcommand or an option. Anything with a digit is not shown: it may be a
// setup code typed in the wrong place.
bool showable(std::string_view word) {
    if (word.empty() || word.size() > 40) return false;
    return std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

// The option name of an argument as typed: "--bogus=value" is "--bogus",
// "-xvalue" is "-x".
std::string option_name(std::string_view argument) {
    if (argument.size() >= 2 && argument[0] == '-' && argument[1] != '-') {
        return std::string(argument.substr(0, 2));
    }
    return std::string(argument.substr(0, argument.find('=')));
}

std::vector<std::string> option_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& n : option->get_lnames()) names.push_back("--" + n);
        for (const std::string& n : option->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// The subcommand that a failed parse had chosen, or the program itself.
const CLI::App& chosen_command(const CLI::App& app) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    return chosen.empty() ? app : *chosen.front();
}

// "statichex gen" or "statichex": how to name the command in a message.
std::string command_path(const CLI::App& app, const CLI::App& command) {
    return &command == &app ? std::string("statichex") : "statichex " + command.get_name();
}

// Reports a usage error on standard error: the "statichex: " prefix, the
// command, what was wrong (the name of an unknown option or subcommand, never
// the value of an option: it may be a setup code), and where help is.
void report_usage_error(const CLI::App& app, const CLI::ParseError& e) {
    const CLI::App& command = chosen_command(app);
    const std::string path = command_path(app, command);
    std::string what;
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // The first argument that the command does not take.
        std::vector<std::string> extras = command.remaining(false);
        const std::string first = extras.empty() ? std::string() : extras.front();
        if (first.size() > 1 && first[0] == '-') {
            const std::string name = option_name(first);
            if (showable(name)) {
                what = "unknown option " + name;
                if (const std::string guess = nearest(name, option_names(command));
                    !guess.empty()) {
                    what += " (did you mean " + guess + "?)";
                }
            } else {
                what = "an unknown option (not repeated here)";
            }
        } else {
            what = "an argument that it does not take (not repeated here: it may be a setup code)";
        }
        for (std::string& extra : extras) wipe_string(&extra);
    } else if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
               dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        // CLI11 puts the value into these messages; keep only the option.
        const std::string message = e.what();
        const std::string name = option_name(message.substr(0, message.find(':')));
        what = showable(name) && name[0] == '-' ? name + ": not a value that it takes"
                                                : "an option has a value that it does not take";
    } else if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && &command == &app) {
        what = "a subcommand is required";
    } else {
        // Required options, counts of arguments, exclusions: no values in them.
        what = e.what();
        const std::string name = what.substr(0, what.find(':'));
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr &&
            name.size() < what.size()) {
            if (what.ends_with(" missing")) {
                what = name + " needs a value";
            } else if (what.find("At Most") != std::string::npos) {
                what = name + " is given more than once";
            }
        }
    }
    Reporter(&command == &app ? "" : command.get_name())
        .error(concat(redacted(what), "\nRun '", composed(path), " --help' for more information."));
}

// The first argument names the subcommand; CLI11 would only say that one is
// required. Returns false after reporting an unknown one.
bool known_subcommand(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return true;
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_name() == argv[1]) return true;
        names.push_back(sub->get_name());
    }
    std::string what = "unknown subcommand";
    if (showable(argv[1])) {
        what += std::string(" '") + argv[1] + "'";
        if (const std::string guess = nearest(argv[1], names); !guess.empty()) {
            what += " (did you mean '" + guess + "'?)";
        }
    } else {
        what += " (not repeated here)";
    }
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    Reporter().error(concat(redacted(what), "; the subcommands are ", composed(list),
                            ".\nRun 'statichex --help' for more information."));
    return false;
}

// The exit status once the command is done: a command whose output could
// not be written (a reader that went away, a full disk) did not do what was
// asked, whatever it found; an interrupt's 130 stays.
int final_status(int exit_code) {
    const bool flushed = std::fflush(stdout) == 0;
    if ((flushed && !tool_output_failed()) || exit_code == EXIT_BAD_INPUT ||
        exit_code == EXIT_INTERRUPTED) {
        return exit_code;
    }
    if (!std::ferror(stderr)) Reporter().error("cannot write to standard output");
    return EXIT_BAD_INPUT;
}

// The value of --setup-code in an argument list, or nullptr: the argument
// after "--setup-code", or what follows "--setup-code=".
char* setup_code_value(int argc, char** argv, int i) {
    static constexpr std::string_view OPTION = "--setup-code";
    const std::string_view argument = argv[i];
    if (argument == OPTION) return i + 1 < argc ? argv[i + 1] : nullptr;
    if (argument.starts_with(OPTION) && argument[OPTION.size()] == '=')
        return argv[i] + OPTION.size() + 1;
    return nullptr;
}

// Overwrites a setup code given as an argument in argv itself: on Linux the
// strings of argv are what the process list shows (/proc/PID/cmdline), so
// the code is visible there only until this runs. "-" is left: it holds no
// code.
void wipe_setup_code_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        char* value = setup_code_value(argc, argv, i);
        if (value == nullptr || std::string_view(value) == "-") continue;
        secure_wipe(value, std::strlen(value));
    }
}

// CLI11 parses "--setup-code=CODE" into copies of its own, one of them too
// long for a string's inline buffer, which it frees unwiped: given as two
// arguments, every copy is short and stays where the wipes below reach it.
std::vector<std::string> split_setup_code_option(std::vector<std::string> arguments) {
    static constexpr std::string_view PREFIX = "--setup-code=";
    std::vector<std::string> split;
    split.reserve(arguments.size() * 2);
    for (std::string& argument : arguments) {
        if (argument.starts_with(PREFIX)) {
            split.emplace_back(PREFIX.substr(0, PREFIX.size() - 1));
            split.emplace_back(argument.substr(PREFIX.size()));
        } else {
            split.push_back(argument);
        }
        wipe_string(&argument);
    }
    return split;
}

// Wipes every string of a vector, and the inline buffers of the elements
// that were removed from it (CLI11 pops each argument it takes): they are
// refilled up to the capacity, so that no short string's characters stay in
// the vector's memory after it is freed.
void wipe_strings(std::vector<std::string>* strings) {
    strings->resize(strings->capacity());
    for (std::string& s : *strings) {
        s.assign(s.capacity(), '\0');
        wipe_string(&s);
    }
}

// Wipes the values CLI11 kept of every option of app and its subcommands
// (a setup code among them), once the commands have run.
void wipe_parsed_values(CLI::App* app) {
    for (const CLI::Option* option : app->get_options()) {
        // results() is a view of the option's own, non-const vector.
        auto* results = const_cast<std::vector<std::string>*>(&option->results());
        for (std::string& value : *results) wipe_string(&value);
    }
    for (CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
        wipe_parsed_values(sub);
    }
}

}  // namespace

}  // namespace statichex_tool

int main(int argc, char** argv) {
    using namespace statichex_tool;
    os_protect_process();
    CLI::App app{
        "statichex: static-data images (setup code, setup ID, SRP-6a salt and verifier, "
        "instance UUID, payload) as Intel HEX.\n"
        "Exit status: 0 success, 1 a failed check, 2 bad usage or input (or output that could "
        "not be written), 3 an internal failure (the random source, memory), 130 interrupted.",
        "statichex"};
    app.require_subcommand(1);
    // Options are -x and --name on every platform: a path that begins with
    // '/' (a root-relative Windows path) is an argument, never an option.
    app.allow_windows_style_options(false);
    app.set_help_all_flag("--help-all", "Help on every subcommand");
    app.set_version_flag("--version", VERSION_TEXT, "Print the version and exit");

    int exit_code = EXIT_SUCCESS_CODE;
    add_gen_command(app, &exit_code);
    add_batch_command(app, &exit_code);
    add_inspect_command(app, &exit_code);
    add_verify_command(app, &exit_code);
    add_emulate_command(app, &exit_code);
    add_check_layout_command(app, &exit_code);
    app.add_subcommand("version", "Print the version (as --version does)")->callback([&exit_code] {
        const Reporter report;
        exit_code = EXIT_SUCCESS_CODE;
        if (!report.print(concat(VERSION_TEXT, "\n"))) {
            report.error("cannot write to standard output");
            exit_code = EXIT_BAD_INPUT;
        }
    });

    if (!known_subcommand(app, argc, argv)) return EXIT_BAD_INPUT;
    os_install_interrupt_handler();
    os_set_binary_stdio();
    // The arguments as UTF-8 (on Windows from the wide command line, so that
    // a path outside the ANSI code page arrives intact). CLI11 takes them
    // last first, without the program's name.
    std::vector<std::string> arguments = split_setup_code_option(os_utf8_arguments(argc, argv));
    wipe_setup_code_arguments(argc, argv);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    wipe_strings(&arguments);
    if (!reversed.empty()) reversed.pop_back();
    struct ParsedArgumentsWipe {
        CLI::App* app;
        std::vector<std::string>* reversed;
        ~ParsedArgumentsWipe() {
            wipe_parsed_values(app);
            wipe_strings(reversed);
        }
    } wipe_on_exit{&app, &reversed};
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return final_status(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return final_status(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return final_status(app.exit(e));
    } catch (const CLI::ParseError& e) {
        report_usage_error(app, e);
        return EXIT_BAD_INPUT;
    } catch (const std::bad_alloc&) {
        // The subcommands run inside parse: an input too large for the
        // machine ends here, after every guard on the way has wiped what it
        // held, rather than in an abort (and its core).
        Reporter().error(
            "out of memory: the input is too large for the memory this process may use");
        return EXIT_INTERNAL_FAILURE;
    }
    return final_status(exit_code);
}
