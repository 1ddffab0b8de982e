// SPDX-License-Identifier: MIT
// statichex gen: one image, from a request text or from flags.
#include <cstdio>
#include <memory>

#include "statichex/cli/commands.h"
#include "statichex/common/input.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/image/generate.h"
#include "statichex/image/request_check.h"
#include "statichex/image/request_values.h"
#include "statichex/os/os.h"

namespace statichex_tool {

namespace {

struct GenOptions {
    std::string request_file;
    bool example = false;
    std::string output;
    std::string base;
    std::string setup_code;
    std::string setup_id;
    std::string uuid;
    std::string payload;
    std::string payload_file;
    bool as_is = false;
    FlashArguments flash;
};

bool any_value_flag(const GenOptions& o) {
    return !o.base.empty() || !o.setup_code.empty() || !o.setup_id.empty() || !o.uuid.empty() ||
           !o.payload.empty() || !o.payload_file.empty();
}

// Builds the request text from the flags; returns an exit code, 0 when
// *request holds the text.
int request_from_flags(GenOptions& o, const Reporter& report, std::string* request) {
    if (o.base.empty() || o.setup_code.empty() || o.setup_id.empty()) {
        report.error("--base, --setup-code and --setup-id are needed together");
        return EXIT_BAD_INPUT;
    }
    ImageRequest r;
    std::string error;
    if (!parse_base_address(o.base, &r.base)) {
        report.error("--base must be 1 to 8 hexadecimal digits, with or without 0x");
        return EXIT_BAD_INPUT;
    }
    // The warnings about a code are the tool's, without the command's name.
    if (!read_setup_code_argument(&o.setup_code, &r.setup_code, report, &error)) {
        report.error(concat("--setup-code: ", composed(error)));
        return EXIT_BAD_INPUT;
    }
    if (!valid_setup_id(o.setup_id)) {
        report.error("--setup-id must be 1 to 4 printable ASCII characters without blanks");
        return EXIT_BAD_INPUT;
    }
    r.setup_id = o.setup_id;
    if (!o.uuid.empty()) {
        std::array<uint8_t, 16> uuid{};
        if (!parse_uuid(o.uuid, &uuid)) {
            report.error(
                "--uuid must have the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX (hexadecimal)");
            return EXIT_BAD_INPUT;
        }
        r.uuid = uuid;
    }
    if (!o.payload.empty() && !o.payload_file.empty()) {
        report.error("give --payload or --payload-file, not both");
        return EXIT_BAD_INPUT;
    }
    if (!o.payload.empty() && !base64_decode_strict(o.payload, &r.payload)) {
        report.error("--payload is not valid base64");
        return EXIT_BAD_INPUT;
    }
    if (!o.payload_file.empty()) {
        std::string bytes;
        if (!read_input(o.payload_file, PAYLOAD_MAX, &bytes, &error)) {
            report.error(concat("--payload-file: ", composed(error)));
            return EXIT_BAD_INPUT;
        }
        r.payload.assign(bytes.begin(), bytes.end());
    }
    if (r.payload.size() > PAYLOAD_MAX) {
        report.error(payload_too_large_text(r.payload.size()));
        return EXIT_BAD_INPUT;
    }
    if (!fits_segment(r)) {
        report.error(segment_crossing_text(r.base));
        return EXIT_BAD_INPUT;
    }
    if (r.uuid && r.payload.empty()) {
        report.warning("an image stores the instance UUID only together with a payload");
    }
    if (!build_request(r, request)) {
        report.error("the random source failed");
        return EXIT_INTERNAL_FAILURE;
    }
    return EXIT_SUCCESS_CODE;
}

// Reads a request from FILE or standard input into *request, and checks it
// as its writer meant it unless --as-is.
int request_from_text(const GenOptions& o, const Reporter& report, std::string* request) {
    std::string error;
    const std::string path = o.request_file.empty() ? "-" : o.request_file;
    if (!read_input(path, GEN_BUFFER_SIZE - 1, request, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    if (o.as_is) return EXIT_SUCCESS_CODE;
    bool trivial = false;
    if (!check_written_request(*request, &error, &trivial)) {
        report.error(
            concat(composed(path == "-" ? std::string("standard input") : concat(redacted(path))),
                   ": ", composed(error)));
        return EXIT_BAD_INPUT;
    }
    if (trivial) warn_trivial_setup_code(report);
    return EXIT_SUCCESS_CODE;
}

int run_gen(GenOptions& o, const CLI::App& command) {
    const Reporter report("gen");
    const bool flags = any_value_flag(o);
    if (int(o.example) + int(flags) + int(!o.request_file.empty()) > 1) {
        report.error("give a request FILE, --example, or the value flags, only one of them");
        return EXIT_BAD_INPUT;
    }
    if (o.as_is && (o.example || flags)) {
        report.error("--as-is applies to a request FILE or standard input only");
        return EXIT_BAD_INPUT;
    }
    if (!o.example && !flags && o.request_file.empty() && os_stdin_is_terminal()) {
        // Nothing given and nothing piped in: say how to use it, never wait.
        std::fputs(command.help("statichex").c_str(), stderr);
        return EXIT_BAD_INPUT;
    }
    // The firmware is read and checked before any image is made.
    FlashSetup flash;
    std::string error;
    if (!read_flash_arguments(o.flash, &flash, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    std::string request;
    if (o.example) {
        request = EXAMPLE_REQUEST;
    } else if (flags) {
        if (int rc = request_from_flags(o, report, &request); rc != EXIT_SUCCESS_CODE) return rc;
    } else if (int rc = request_from_text(o, report, &request); rc != EXIT_SUCCESS_CODE) {
        wipe_string(&request);
        return rc;
    }

    std::string image;
    const int32_t rc = generate_image(request, &image);
    wipe_string(&request);
    if (rc < 0) {
        report.error(concat("request refused: result ", rc, ": ", gen_result_meaning(rc)));
        return EXIT_BAD_INPUT;
    }

    std::string file;
    const bool rendered = device_flash_file(flash, image, &file, &error);
    wipe_string(&image);
    if (!rendered) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    image.swap(file);
    if (flash.merges() && flash.output.format == OutputFormat::bin &&
        flash.firmware->start_type != FIRMWARE_START_NONE) {
        report.note(concat("the firmware's start address ",
                           composed(format_base_address(firmware_start_address(*flash.firmware))),
                           " is not in a bin file; give it to the programmer"));
    }

    int exit_code = EXIT_SUCCESS_CODE;
    if (!o.output.empty() && o.output != "-") {
        if (!os_write_file_atomically(o.output, image, &error)) {
            (void)os_reason(&error);
            report.error(error);
            exit_code = EXIT_BAD_INPUT;
        }
    } else if (!report.print(image)) {
        report.error("cannot write to standard output");
        exit_code = EXIT_BAD_INPUT;
    }
    wipe_string(&image);
    return exit_code;
}

}  // namespace

void add_gen_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<GenOptions>();
    CLI::App* gen = app.add_subcommand(
        "gen",
        "Generate one static-data image as Intel HEX: from a request (FILE or standard input, the "
        "text GenStaticHexStr takes, checked first so that the library reads it as it was meant), "
        "from the value flags, or the built-in --example.");
    gen->add_option(
        "FILE", o->request_file,
        "Request file; '-' or none reads standard input (none on a terminal: this help)");
    gen->add_flag("--example", o->example, "Use the built-in example request");
    gen->add_option("-o,--output", o->output,
                    "Write the image to this file (atomically, owner-only); '-' or none: standard "
                    "output");
    gen->add_option("--base", o->base, "Base address of the static data, hexadecimal");
    gen->add_option(
        "--setup-code", o->setup_code,
        "Setup code, 8 digits (12345678 or 123-45-678); '-' reads it from standard input, "
        "out of the process list that every user can read (a code given here is warned "
        "about)");
    gen->add_option("--setup-id", o->setup_id, "Setup ID, 1 to 4 characters");
    gen->add_option(
        "--uuid", o->uuid,
        "Instance UUID, 8-4-4-4-12 hexadecimal (default: random, when there is a payload)");
    gen->add_option("--payload", o->payload,
                    concat("Payload as base64 (at most ", PAYLOAD_MAX, " bytes decoded)"));
    gen->add_option("--payload-file", o->payload_file, "Payload as the raw bytes of a file");
    gen->add_flag("--as-is", o->as_is,
                  "Pass the request text to the library unchecked (by default a line holding more "
                  "than its value, a blank line, a byte order mark or a byte that is not ASCII is "
                  "refused, as the library would read it otherwise than meant)");
    add_flash_options(gen, &o->flash);
    gen->callback([o, exit_code, gen] { *exit_code = run_gen(*o, *gen); });
}

}  // namespace statichex_tool
