// statichex inspect: the static data of an image, read back strictly.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/commands.h"
#include "common/report.h"
#include "common/text.h"
#include "image/request_values.h"
#include "image/static_image.h"

namespace statichex_tool {

namespace {

struct InspectOptions {
    std::vector<std::string> images;
    bool json = false;
    bool full = false;
};

// The verifier in full, or its first and last 8 bytes.
std::string verifier_text(const StaticImage& image, bool full) {
    const std::span<const uint8_t> v(image.verifier);
    if (full) return hex_upper(v);
    return hex_upper(v.first(8)) + "..." + hex_upper(v.last(8));
}

std::string setup_code_text(int32_t code) {
    char text[16];
    if (code >= 0 && code <= static_cast<int32_t>(SETUP_CODE_MAX)) {
        std::snprintf(text, sizeof text, "%08d", static_cast<int>(code));
    } else {
        std::snprintf(text, sizeof text, "%d", static_cast<int>(code));
    }
    return text;
}

// Printable ASCII as it is; other bytes (and the backslash) as \xNN.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string range_text(const AddressRange& r) {
    char text[64];
    std::snprintf(text, sizeof text, "0x%08X-0x%08X (%u bytes)", r.start,
                  static_cast<unsigned>(uint64_t{r.start} + r.length - 1), r.length);
    return text;
}

void print_text(const StaticImage& image, bool full) {
    std::printf("base address:   0x%08X\n", image.base_address);
    std::printf("setup code:     %s\n", setup_code_text(image.setup_code).c_str());
    std::printf("setup ID:       %s\n", printable(setup_id_text(image)).c_str());
    if (image.has_verifier) {
        std::printf("salt:           %s\n", hex_upper(image.salt).c_str());
        std::printf("verifier:       %s\n", verifier_text(image, full).c_str());
    } else {
        std::printf("salt:           none\n");
        std::printf("verifier:       none\n");
    }
    if (image.has_payload) {
        std::printf("instance UUID:  %s\n", format_uuid(image.uuid).c_str());
        std::printf("payload length: %u\n", image.payload_length);
        std::printf("payload:        %s\n", base64_encode(image.payload, true).c_str());
    } else {
        std::printf("instance UUID:  none\n");
        std::printf("payload length: 0\n");
        std::printf("payload:        none\n");
    }
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        std::printf("%s%s\n", i == 0 ? "ranges:         " : "                ",
                    range_text(image.ranges[i]).c_str());
    }
}

// One JSON object; indent is put before each of its lines, so that it can
// stand alone or as an element of an array. The verifier is always complete:
// shortening is for the terminal.
void print_json(const std::string& path, const StaticImage& image, const char* indent) {
    std::printf("%s{\n", indent);
    std::printf("%s  \"file\": %s,\n", indent, json_string(path).c_str());
    std::printf("%s  \"base_address\": %u,\n", indent, image.base_address);
    std::printf("%s  \"setup_code\": \"%s\",\n", indent, setup_code_text(image.setup_code).c_str());
    std::printf("%s  \"setup_id\": %s,\n", indent, json_string(setup_id_text(image)).c_str());
    if (image.has_verifier) {
        std::printf("%s  \"salt\": \"%s\",\n", indent, hex_upper(image.salt).c_str());
        std::printf("%s  \"verifier\": \"%s\",\n", indent, verifier_text(image, true).c_str());
    } else {
        std::printf("%s  \"salt\": null,\n%s  \"verifier\": null,\n", indent, indent);
    }
    if (image.has_payload) {
        std::printf("%s  \"instance_uuid\": \"%s\",\n", indent, format_uuid(image.uuid).c_str());
        std::printf("%s  \"payload_length\": %u,\n", indent, image.payload_length);
        std::printf("%s  \"payload\": \"%s\",\n", indent,
                    base64_encode(image.payload, true).c_str());
    } else {
        std::printf(
            "%s  \"instance_uuid\": null,\n%s  \"payload_length\": 0,\n%s  \"payload\": null,\n",
            indent, indent, indent);
    }
    std::printf("%s  \"ranges\": [", indent);
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        const AddressRange& r = image.ranges[i];
        std::printf("%s{\"start\": %u, \"length\": %u}", i == 0 ? "" : ", ", r.start, r.length);
    }
    std::printf("]\n%s}", indent);
}

// One image per FILE. With several, the text form puts a "==> FILE <=="
// line before each and a blank line between them, and --json prints an array
// of objects. An image that cannot be read is reported on standard error and
// left out; the others are still shown. The exit status is the worst one.
int run_inspect(const InspectOptions& o) {
    if (std::count(o.images.begin(), o.images.end(), "-") > 1) {
        diag("inspect: standard input ('-') can be read only once");
        return EXIT_BAD_INPUT;
    }
    const bool several = o.images.size() > 1;
    int exit_code = EXIT_SUCCESS_CODE;
    size_t shown = 0;
    if (o.json && several) std::printf("[");
    for (const std::string& path : o.images) {
        StaticImage image;
        std::string reason;
        if (load_static_image(path, &image, &reason) != ImageLoad::ok) {
            diag("inspect: %s", reason.c_str());
            exit_code = std::max<int>(exit_code, EXIT_BAD_INPUT);
            continue;
        }
        if (o.json) {
            std::printf("%s", several ? (shown == 0 ? "\n" : ",\n") : "");
            print_json(path, image, several ? "  " : "");
            if (!several) std::printf("\n");
        } else {
            if (several)
                std::printf("%s==> %s <==\n", shown == 0 ? "" : "\n", printable(path).c_str());
            print_text(image, o.full);
        }
        ++shown;
    }
    if (o.json && several) std::printf(shown == 0 ? "]\n" : "\n]\n");
    if (std::fflush(stdout) != 0) {
        diag("inspect: cannot write to standard output");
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
    inspect->callback([o, exit_code] { *exit_code = run_inspect(*o); });
}

}  // namespace statichex_tool
