// SPDX-License-Identifier: MIT
// statichex verify: will this image pair with this setup code?
#include <cstdio>
#include <memory>

#include "platform/platform.h"
#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/common/setup_code.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/firmware/read_back.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/image_server.h"
#include "statichex/pairing/srp_client.h"
#include "statichex/run/run_verify.h"

namespace statichex_tool {

namespace {

// Registers the verify subcommand and carries it out. The options parsed from the command line
// land in one shared VerifyOptions, which the callback hands to run_verify, and its return value
// becomes the tool's exit code. A run's directory is translated into VerifyRunOptions and passed
// to run_verify_directory; anything else is a single image or dump, checked in the order layout,
// setup code, verifier, exchange, stopping at the first failure. Verdicts go through result to
// standard output, while refused arguments and unreadable input go through report.error and end in
// EXIT_BAD_INPUT.
struct VerifyOptions {
    std::string image;
    std::string setup_code;
    std::string devices;
    std::vector<std::string> ignored_columns;
    bool allow_duplicate_codes = false;
    char separator = 0;     // 0: not given
    std::string read_back;  // a flash dump to check, in place of an image
    DumpArguments dump;
    std::string owner;
    bool no_owner_check = false;
};

// Whether path names a directory, also through a symbolic link (a link to a
// run's directory is verified as the directory).
bool is_directory(const std::string& path) { return path != "-" && os_names_directory(path); }

// Prints the result line; exit_code, or EXIT_BAD_INPUT when it is lost.
int result(const Reporter& report, const std::string& line, int exit_code) {
    // A script may look at the exit code alone, so even an "ok" whose line could not be written
    // must not end in EXIT_SUCCESS_CODE.
    if (report.print(concat(composed(line), "\n"))) return exit_code;
    report.error("cannot write to standard output");
    return EXIT_BAD_INPUT;
}

// Builds the verdict line from the check's name and its reason, such as "failed: setup code: the
// image holds a different setup code". The default exit code says the image failed; the exchange
// check passes another one when the tool itself could not finish.
int failed(const Reporter& report, const char* check, const std::string& reason,
           int exit_code = EXIT_CHECK_FAILED) {
    return result(report, concat("failed: ", check, ": ", composed(reason)), exit_code);
}

// verify DIR --read-back DUMPS: the dumps' options into run, each device's
// base taken from its row. False with the reason in *error.
bool read_run_dump_arguments(const VerifyOptions& o, VerifyRunOptions* run, std::string* error) {
    // The caller comes here only with a --read-back value. "-" is refused here as well, since
    // is_directory never accepts it: a set of dumps cannot come from standard input.
    if (!is_directory(o.read_back)) {
        *error = concat("--read-back ", redacted(o.read_back),
                        ": with a run's directory, the directory of the dumps to match to its "
                        "devices");
        return false;
    }
    // Refused, not ignored: the placeholder set below overwrites the base, so a typed one would
    // otherwise vanish without a word.
    if (!o.dump.base.empty()) {
        *error = "--base with a run's directory: each device's base is taken from its row";
        return false;
    }
    // Tests o.separator and not run->separator, which run_verify has already set to ',' when none
    // was given.
    if (!o.devices.empty() || !o.ignored_columns.empty() || o.allow_duplicate_codes ||
        o.separator != 0) {
        *error = "--csv, --ignore-column, --separator and --allow-duplicate-codes check a run's "
                 "images, not dumps: verify the directory without --read-back for them";
        return false;
    }
    DumpArguments given = o.dump;
    given.base = "0";  // read_dump_arguments needs one; the rows give the real ones
    DumpOptions dump;
    if (!read_dump_arguments(given, "--read-back", &dump, error)) return false;
    run->read_back = o.read_back;
    // dump.base holds only the placeholder, so it is left behind on purpose; just the start, the
    // erased value and the format move into run.
    run->dump_start = dump.dump_start;
    // Copied only when the option was typed. Otherwise run->erased keeps what VerifyRunOptions
    // starts with, and the default in dump does not pass for a choice of the user.
    if (!o.dump.erased.empty()) run->erased = dump.erased;
    run->dump_format = dump.format;
    return true;
}

int run_verify(VerifyOptions& o) {
    const Reporter report("verify");
    uint32_t code = 0;
    std::string error;
    // Decided first because the two paths accept opposite options: --csv and --owner belong to a
    // directory, --setup-code to a single image or dump.
    if (is_directory(o.image)) {
        VerifyRunOptions run;
        run.dir = o.image;
        run.devices = o.devices;
        run.ignored_columns = o.ignored_columns;
        // run needs a real character, while o.separator stays 0 so that the check below can still
        // tell a typed ',' from the default.
        run.separator = o.separator != 0 ? o.separator : ',';
        run.allow_duplicate_codes = o.allow_duplicate_codes;
        run.owner = o.owner;
        run.no_owner_check = o.no_owner_check;
        if (!o.read_back.empty() && !read_run_dump_arguments(o, &run, &error)) {
            report.error(error);
            return EXIT_BAD_INPUT;
        }
        if (o.read_back.empty() && o.dump.given()) {
            report.error("--base, --dump-start, --erased and --dump-format apply to --read-back "
                         "only");
            return EXIT_BAD_INPUT;
        }
        if (!o.setup_code.empty()) {
            report.error("a run directory takes its setup codes from labels.csv or --csv, not "
                         "--setup-code");
            return EXIT_BAD_INPUT;
        }
        // Reached with --read-back only when no separator was given, since read_run_dump_arguments
        // has refused it by then.
        if (o.separator != 0 && o.devices.empty()) {
            report.error("--separator applies with --csv only");
            return EXIT_BAD_INPUT;
        }
        return run_verify_directory(run);
    }
    // From here on the input is one image or one dump, and dump says which. The next two checks
    // make sure that exactly one of them was named.
    const bool dump = !o.read_back.empty();
    if (dump && !o.image.empty()) {
        report.error("give an IMAGE or --read-back DUMP, not both");
        return EXIT_BAD_INPUT;
    }
    if (!dump && o.image.empty()) {
        report.error("give an IMAGE, a run's directory, or --read-back DUMP");
        return EXIT_BAD_INPUT;
    }
    if (!dump && o.dump.given()) {
        report.error("--base, --dump-start, --erased and --dump-format apply to --read-back only");
        return EXIT_BAD_INPUT;
    }
    // Keeps its defaults for an image, where load_static_image is called and these options are not
    // used.
    DumpOptions dump_options;
    if (dump && !read_dump_arguments(o.dump, "--read-back", &dump_options, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    StaticImage image;
    // Comes before the demand for --setup-code, so that a mistyped file name is reported as such
    // and not answered with a request for a code. The load is called just for its error text,
    // hence the dropped result; "-" is standard input and has no file to look for.
    if (!dump && o.image != "-" && os_file_kind(o.image) == OsFileKind::missing) {
        // Named by the system's own words, as for every file that cannot be read.
        (void)load_static_image(o.image, &image, &error);
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    if (o.setup_code.empty()) {
        report.error(dump ? "--setup-code is required for a dump"
                          : "--setup-code is required for an image file");
        return EXIT_BAD_INPUT;
    }
    if (!o.devices.empty() || !o.ignored_columns.empty() || o.allow_duplicate_codes ||
        o.separator != 0 || !o.owner.empty() || o.no_owner_check) {
        report.error("--csv, --ignore-column, --separator, --allow-duplicate-codes, --owner and "
                     "--no-owner-check apply to a run directory only");
        return EXIT_BAD_INPUT;
    }
    // Both would read the same stream, and whichever came first would take the other's bytes.
    if (o.image == "-" && o.setup_code == "-") {
        report.error("the image and the setup code cannot both come from standard input");
        return EXIT_BAD_INPUT;
    }
    // Read ahead of the image, so a malformed code ends the command before any loading.
    if (!read_setup_code_argument(&o.setup_code, &code, report, &error)) {
        report.error(concat("--setup-code: ", composed(error)));
        return EXIT_BAD_INPUT;
    }
    // Both loaders fill the same StaticImage, so every later check serves dumps and images alike.
    // A bad layout is a verdict on the content and exits with EXIT_CHECK_FAILED; any other failure
    // means there was nothing to judge and exits with EXIT_BAD_INPUT.
    switch (dump ? load_dump(o.read_back, dump_options, &image, &error)
                 : load_static_image(o.image, &image, &error)) {
        case ImageLoad::ok:
            break;
        case ImageLoad::bad_layout:
            return failed(report, "layout", error);
        default:
            report.error(error);
            return EXIT_BAD_INPUT;
    }
    // A load that returned ok may still lack these two values, and the verifier and exchange
    // checks below read them.
    if (!image.has_verifier)
        return failed(report, "layout", "the image has no SRP salt and verifier");
    // Compared before any SRP arithmetic: a wrong code would also fail the verifier check, but
    // with a reason that points at the verifier and not at the code.
    const bool code_matches = static_cast<uint32_t>(image.setup_code) == code;
    if (!code_matches) {
        secure_wipe(&code, sizeof code);
        return failed(report, "setup code", "the image holds a different setup code");
    }
    // Tells the two meanings of a false result apart: with computed still false the calculation
    // never finished, which is an internal failure and says nothing about the image.
    bool computed = false;
    const bool verifier_matches = srp_verifier_matches(image.salt, image.verifier, code, &computed);
    if (!computed) {
        report.error("out of memory");
        return EXIT_INTERNAL_FAILURE;
    }
    // The codes are known to be equal here, so a mismatch lies in the stored salt or verifier.
    if (!verifier_matches) {
        secure_wipe(&code, sizeof code);
        return failed(report, "verifier",
                      "the verifier is not g^x mod N for the image's salt and this code");
    }
    // Runs the exchange once with the full proof and once with the other form; both must succeed.
    // An empty reason means success, and failure.internal separates a breakdown of the tool from
    // an image that does not pair.
    for (bool full_proof : {true, false}) {
        if (const ExchangeFailure failure =
                check_exchange(image.salt, image.verifier, code, full_proof);
            !failure.reason.empty()) {
            secure_wipe(&code, sizeof code);
            return failed(report, "exchange", failure.reason,
                          failure.internal ? EXIT_INTERNAL_FAILURE : EXIT_CHECK_FAILED);
        }
    }
    secure_wipe(&code, sizeof code);
    return result(report, "ok", EXIT_SUCCESS_CODE);
}

}  // namespace

void add_verify_command(CLI::App& app, int* exit_code) {
    // CLI11 keeps references to these members and writes them while parsing, after this function
    // has returned, so the options cannot live on its stack.
    auto o = std::make_shared<VerifyOptions>();
    CLI::App* verify = app.add_subcommand(
        "verify",
        "Check that an image will pair: complete layout, the stored setup code, the verifier "
        "g^x mod N, and full SRP-6a exchanges (both proof forms) between the engine holding the "
        "image's salt and verifier and a client holding only the setup code. Prints \"ok\" (exit "
        "0) or the failed check (exit 1). Given the directory of a batch run, certifies the run: "
        "every row written or kept, every image present and checking (SHA-256, layout, "
        "verifier, the setup code of labels.csv and --csv), every label an image's, every --csv "
        "row an image's, no temporary file of a killed run: one line per problem, then a "
        "summary; exit 0 only when all hold.");
    // Not marked as required, because --read-back can stand in its place; run_verify refuses the
    // command when both are absent.
    verify->add_option("IMAGE", o->image,
                       "The image (.hex), '-' for standard input, or a batch run's directory");
    verify->add_option(
        "--csv", o->devices,
        "With a directory: the devices CSV of the run, whose rows the images must hold");
    verify->add_option("--ignore-column", o->ignored_columns,
                       "With --csv: skip this CSV column (repeatable)");
    add_separator_option(verify, &o->separator);
    verify->add_flag("--allow-duplicate-codes", o->allow_duplicate_codes,
                     "With --csv: rows may share a given setup code, as batch allowed them");
    verify->add_option("--owner", o->owner,
                       "With a directory: the account that must own the run (a user name or "
                       "number; default: the user who verifies), for an auditor verifying an "
                       "operator's run");
    verify->add_flag("--no-owner-check", o->no_owner_check,
                     "With a directory: a copy on a file system without owners (vfat): the "
                     "owners, permissions and links of the directory, its path and its files "
                     "are NOT checked, and the summary says so");
    // Whether it is needed depends on what IMAGE names, which the parser cannot know: run_verify
    // demands it for a file or a dump and refuses it for a directory.
    verify->add_option("--setup-code", o->setup_code,
                       "The expected setup code (12345678 or 123-45-678); '-' reads it from "
                       "standard input (required for an image file)");
    verify->add_option(
        "--read-back", o->read_back,
        "Check a device's flash dump instead of an image: Intel HEX, or raw binary that starts "
        "at --base unless --dump-start says where; the static data is read at --base as the "
        "firmware's reader reads it (unwritten bytes erased), the form told from what it holds, "
        "then checked as an image is. Also reads a merged or bin file that gen wrote. With a "
        "run's directory, DUMPS is a directory of dumps (one per device, each a regular file "
        "closed to others): each is matched to its device by its salt, or as an earlier image "
        "by its UUID or setup ID and a code journal.csv holds for the device, read at its row's "
        "base, and checked; one line per dump (its row, whether its code is its label's, what "
        "was checked), then a summary; exit 0 only when every dump matched a device of its "
        "own and checked");
    add_dump_options(verify, &o->dump, "With --read-back: ");
    // The lambda's copy of the shared pointer keeps the options alive as long as the subcommand.
    // exit_code is a bare pointer and must still be valid when the command line is parsed.
    verify->callback([o, exit_code] { *exit_code = run_verify(*o); });
}

}  // namespace statichex_tool
