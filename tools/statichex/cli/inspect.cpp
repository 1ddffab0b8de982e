// SPDX-License-Identifier: MIT
// statichex inspect: the static data of an image, read back strictly.
#include <algorithm>
#include <memory>
#include <vector>

#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/common/text.h"
#include "statichex/firmware/read_back.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"

namespace statichex_tool {

namespace {

struct InspectOptions {
    std::vector<std::string> images;
    bool json = false;
    bool full = false;
    DumpArguments dump;  // with --base: each file read as a device's flash
};

// The verifier in full, or its first and last 8 bytes.
std::string verifier_text(const StaticImage& image, bool full) {
    const std::span<const uint8_t> v(image.verifier);
    if (full) return hex_upper(v);
    return hex_upper(v.first(8)) + "..." + hex_upper(v.last(8));
}

// A stored code of the eight-digit range with its leading zeros, any other
// value as the signed number it is.
std::string setup_code_text(int32_t code) {
    if (code < 0 || code > SETUP_CODE_MAX) return std::to_string(code);
    std::string text = std::to_string(code);
    text.insert(0, 8 - text.size(), '0');
    return text;
}

// Printable ASCII as it is; other bytes (and the backslash) as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out += hex_upper(std::span(&c, 1));
        }
    }
    return out;
}

std::string range_text(const AddressRange& r) {
    return concat(
        composed(format_base_address(r.start)), "-",
        composed(format_base_address(static_cast<uint32_t>(uint64_t{r.start} + r.length - 1))),
        " (", r.length, r.length == 1 ? " byte)" : " bytes)");
}

std::string text_form(const StaticImage& image, bool full) {
    std::string out =
        concat("base address:   ", composed(format_base_address(image.base_address)), "\n",
               "setup code:     ", composed(setup_code_text(image.setup_code)), "\n",
               "setup ID:       ", composed(printable(setup_id_text(image))), "\n");
    if (image.has_verifier) {
        out += concat("salt:           ", composed(hex_upper(image.salt)), "\n",
                      "verifier:       ", composed(verifier_text(image, full)), "\n");
    } else {
        out += "salt:           none\nverifier:       none\n";
    }
    if (image.has_payload) {
        out += concat("instance UUID:  ", composed(format_uuid(image.uuid)), "\n",
                      "payload length: ", image.payload_length, "\n",
                      "payload:        ", composed(base64_encode(image.payload, true)), "\n");
    } else {
        out += "instance UUID:  none\npayload length: 0\npayload:        none\n";
    }
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        out += concat(i == 0 ? "ranges:         " : "                ",
                      composed(range_text(image.ranges[i])), "\n");
    }
    return out;
}

// One JSON object; indent is put before each of its lines, so that it can
// stand alone or as an element of an array. The verifier is always complete:
// shortening is for the terminal.
std::string json_form(const std::string& path, const StaticImage& image, const char* indent) {
    std::string out = concat(indent, "{\n");
    const auto member = [&](const char* name, const std::string& value) {
        out += concat(indent, "  \"", name, "\": ", composed(value), ",\n");
    };
    const auto quoted = [](const std::string& text) { return concat("\"", composed(text), "\""); };
    member("file", json_string(path));
    member("base_address", std::to_string(image.base_address));
    member("setup_code", quoted(setup_code_text(image.setup_code)));
    member("setup_id", json_string(setup_id_text(image)));
    member("salt", image.has_verifier ? quoted(hex_upper(image.salt)) : "null");
    member("verifier", image.has_verifier ? quoted(verifier_text(image, true)) : "null");
    member("instance_uuid", image.has_payload ? quoted(format_uuid(image.uuid)) : "null");
    member("payload_length", std::to_string(image.has_payload ? image.payload_length : 0));
    member("payload", image.has_payload ? quoted(base64_encode(image.payload, true)) : "null");
    out += concat(indent, "  \"ranges\": [");
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        const AddressRange& r = image.ranges[i];
        out += concat(i == 0 ? "" : ", ", "{\"start\": ", r.start, ", \"length\": ", r.length, "}");
    }
    out += concat("]\n", indent, "}");
    return out;
}

// One image per FILE. With several, the text form puts a "==> FILE <=="
// line before each and a blank line between them, and --json prints an array
// of objects. An image that cannot be read is reported on standard error and
// left out; the others are still shown. The exit status is the worst one;
// lost output is reported once, at the end.
int run_inspect(const InspectOptions& o) {
    const Reporter report("inspect");
    if (std::count(o.images.begin(), o.images.end(), "-") > 1) {
        report.error("standard input ('-') can be read only once");
        return EXIT_BAD_INPUT;
    }
    DumpOptions dump;
    std::string error;
    if (o.dump.given() &&
        !read_dump_arguments(o.dump, "--dump-start, --erased or --dump-format", &dump, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    const bool several = o.images.size() > 1;
    int exit_code = EXIT_SUCCESS_CODE;
    size_t shown = 0;
    bool written = true;
    const auto print = [&](const std::string& text) { written = report.print(text) && written; };
    if (o.json && several) print("[");
    for (const std::string& path : o.images) {
        StaticImage image;
        const ImageLoad load = o.dump.given() ? load_dump(path, dump, &image, &error)
                                              : load_static_image(path, &image, &error);
        if (load != ImageLoad::ok) {
            report.error(error);
            exit_code = std::max<int>(exit_code, EXIT_BAD_INPUT);
            continue;
        }
        if (o.json) {
            print(concat(several ? (shown == 0 ? "\n" : ",\n") : "",
                         composed(json_form(path, image, several ? "  " : "")),
                         several ? "" : "\n"));
        } else {
            print(concat(composed(several ? concat(shown == 0 ? "" : "\n", "==> ",
                                                   composed(printable(path)), " <==\n")
                                          : std::string()),
                         composed(text_form(image, o.full))));
        }
        ++shown;
    }
    if (o.json && several) print(shown == 0 ? "]\n" : "\n]\n");
    if (!written) {
        report.error("cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return exit_code;
}

}  // namespace

void add_inspect_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<InspectOptions>();
    CLI::App* inspect = app.add_subcommand(
        "inspect",
        "Read images' Intel HEX strictly and print their static data: base address, setup code, "
        "setup ID, salt, verifier, instance UUID, payload and the address ranges each covers. "
        "Malformed HEX exits 2 with the line and the rule it breaks; the other images are still "
        "shown, and the exit status is the worst of them.");
    inspect->add_option("IMAGE", o->images, "The images (.hex); '-' reads standard input")
        ->required();
    inspect->add_flag("--json", o->json,
                      "Print the fields as one JSON object (an array of them for several images), "
                      "the verifier in full and the setup code as an 8-digit string");
    inspect->add_flag("--full", o->full,
                      "Print the verifier in full in the text form, not shortened");
    add_dump_options(inspect, &o->dump,
                     "Read each file as a device's flash (a merged or bin file of gen --firmware, "
                     "a programmer's read-back dump) and show the static data found there as the "
                     "firmware's reader finds it: ");
    inspect->callback([o, exit_code] { *exit_code = run_inspect(*o); });
}

}  // namespace statichex_tool
