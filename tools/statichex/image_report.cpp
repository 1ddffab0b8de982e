// statichex inspect: the static data of an image, read back strictly.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "request.h"
#include "static_image.h"
#include "tool.h"

namespace {

// Implements the inspect subcommand: the command-line parser fills the options, and the callback
// loads the image, prints it as text or JSON and stores the exit status. Both printers read the
// same decoded StaticImage and share the helper that shortens the verifier, but each has its own
// escaping for the setup ID. Nothing is printed on standard output unless the whole image decoded,
// so there is no partial report of a bad one.
struct InspectOptions {
    std::string image;
    bool json = false;
    bool full = false;
};

// The verifier in full, or its first and last 8 bytes.
std::string verifier_text(const StaticImage& image, bool full) {
    const std::span<const uint8_t> v(image.verifier);
    if (full) return hex_upper(v);
    // Also used for JSON, where the value without --full is therefore an abbreviation with "..."
    // in it and not parseable hex.
    return hex_upper(v.first(8)) + "..." + hex_upper(v.last(8));
}

std::string setup_code_text(int32_t code) {
    char text[16];
    // A valid code is padded to eight digits, so 1234 shows as 00001234. Any other value is
    // printed as the plain number; padding would turn -1 into -0000001.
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
    // Taken as unsigned char because a plain char may be signed, and 0xE4 would then reach the
    // format as a negative int and print as FFFFFFE4.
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

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string range_text(const AddressRange& r) {
    char text[64];
    // The end shown is the last address inside the range: start 0 and length 8 print as
    // 0x00000000-0x00000007.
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
        // The decoder has already turned the UUID into text order, so it must not be reversed
        // again here.
        std::printf("instance UUID:  %s\n", format_uuid(image.uuid).c_str());
        std::printf("payload length: %u\n", image.payload_length);
        std::printf("payload:        %s\n", base64_encode(image.payload, true).c_str());
    } else {
        std::printf("instance UUID:  none\n");
        std::printf("payload length: 0\n");
        std::printf("payload:        none\n");
    }
    // Only the first range carries the label; the others are indented by its width of 16
    // characters.
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        std::printf("%s%s\n", i == 0 ? "ranges:         " : "                ",
                    range_text(image.ranges[i]).c_str());
    }
}

// Keeps the same keys for every image, with null for an absent group, so a reader need not test
// for missing keys. Each member before "ranges" ends in a comma, so "ranges" has to stay last.
void print_json(const StaticImage& image, bool full) {
    std::printf("{\n");
    std::printf("  \"base_address\": %u,\n", image.base_address);
    // A JSON number cannot keep leading zeros, so 00001234 in the text report is 1234 here.
    std::printf("  \"setup_code\": %d,\n", static_cast<int>(image.setup_code));
    // json_string brings its own quotes, unlike the values below, whose quotes are in the format.
    std::printf("  \"setup_id\": %s,\n", json_string(setup_id_text(image)).c_str());
    if (image.has_verifier) {
        std::printf("  \"salt\": \"%s\",\n", hex_upper(image.salt).c_str());
        std::printf("  \"verifier\": \"%s\",\n", verifier_text(image, full).c_str());
    } else {
        std::printf("  \"salt\": null,\n  \"verifier\": null,\n");
    }
    if (image.has_payload) {
        std::printf("  \"instance_uuid\": \"%s\",\n", format_uuid(image.uuid).c_str());
        std::printf("  \"payload_length\": %u,\n", image.payload_length);
        std::printf("  \"payload\": \"%s\",\n", base64_encode(image.payload, true).c_str());
    } else {
        std::printf("  \"instance_uuid\": null,\n  \"payload_length\": 0,\n  \"payload\": null,\n");
    }
    std::printf("  \"ranges\": [");
    for (size_t i = 0; i < image.ranges.size(); ++i) {
        const AddressRange& r = image.ranges[i];
        std::printf("%s{\"start\": %u, \"length\": %u}", i == 0 ? "" : ", ", r.start, r.length);
    }
    std::printf("]\n}\n");
}

int run_inspect(const InspectOptions& o) {
    StaticImage image;
    std::string reason;
    if (load_static_image(o.image, &image, &reason) != ImageLoad::ok) {
        diag("inspect: %s", reason.c_str());
        return EXIT_BAD_INPUT;
    }
    if (o.json) {
        print_json(image, o.full);
    } else {
        print_text(image, o.full);
    }
    // Standard output may be buffered, so a full disk can show only at this flush; without the
    // check the command would report success for output that was lost.
    if (std::fflush(stdout) != 0) {
        diag("inspect: cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return EXIT_SUCCESS_CODE;
}

}  // namespace

void add_inspect_command(CLI::App& app, int* exit_code) {
    // The parser writes into these options and runs the callback after this function has returned.
    // The callback's copy of the pointer keeps them alive until then.
    auto o = std::make_shared<InspectOptions>();
    CLI::App* inspect = app.add_subcommand(
        "inspect",
        "Read an image's Intel HEX strictly and print its static data: base address, setup code, "
        "setup ID, salt, verifier, instance UUID, payload and the address ranges it covers. "
        "Malformed HEX exits 2 with the line and the rule it breaks.");
    inspect->add_option("IMAGE", o->image, "The image (.hex); '-' reads standard input")->required();
    inspect->add_flag("--json", o->json, "Print the fields as one JSON object");
    inspect->add_flag("--full", o->full, "Print the verifier in full, not shortened");
    // Runs only when inspect is the chosen subcommand. exit_code must stay valid through the
    // parse, as the local variable in main does.
    inspect->callback([o, exit_code] { *exit_code = run_inspect(*o); });
}
