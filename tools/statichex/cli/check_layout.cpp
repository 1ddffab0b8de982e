// SPDX-License-Identifier: MIT
// statichex check-layout: will the static data at this base address live
// beside this firmware? For the engineer who chooses the base address: the
// same check gen and batch make before they merge, without an image.
#include <memory>

#include "image/image_layout.h"
#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/image/request_values.h"

namespace statichex_tool {

namespace {

// Checks whether static data placed at a chosen base address would collide with an application
// firmware, and prints the ranges with a verdict. The parser fills these options, and its callback
// passes them to run_check_layout, which turns the text into numbers, reads the firmware, computes
// the span of the static data and tests it. The base and payload size stay text until then, so an
// empty string can mean "not given" and a bad value gets this command's own message. Unusable
// input and a conflict end in different exit codes.
struct CheckLayoutOptions {
    FlashArguments flash;
    std::string base;
    std::string payload_size;
    bool three_line = false;
};

// The span takes a 32-bit length, so length must stay below 2^32 for the printed range to be
// right; the byte count after it uses the full value. A length of 1 ends in "(1 byte)", 0 and 2 in
// "bytes)".
std::string range_line(uint32_t start, uint64_t length) {
    return concat(composed(span_text(FlashSpan{start, static_cast<uint32_t>(length)})), " (",
                  length, length == 1 ? " byte)" : " bytes)");
}

// The firmware's ranges as the report lists them: the first few, then how
// many more.
constexpr size_t RANGES_SHOWN = 8;

// setup.firmware is dereferenced without a test, so call this only after read_flash_arguments has
// succeeded.
std::string firmware_lines(const FlashSetup& setup) {
    const FirmwareHex& f = *setup.firmware;
    std::string text = concat("firmware:     ", composed(setup.firmware_path), ", ", f.data_bytes,
                              f.data_bytes == 1 ? " byte in " : " bytes in ", f.memory.runs.size(),
                              f.memory.runs.size() == 1 ? " range" : " ranges");
    if (f.start_type != FIRMWARE_START_NONE) {
        text +=
            concat(", start address ", composed(format_base_address(firmware_start_address(f))));
    }
    text += "\n";
    size_t shown = 0;
    for (const auto& [start, bytes] : f.memory.runs) {
        // The counter is compared before it is incremented, so the first eight ranges pass with 0
        // to 7 and the ninth stops the loop. Ten ranges give eight lines and "... 2 more"; exactly
        // eight give no such line, because the loop ends first.
        if (shown++ == RANGES_SHOWN) {
            text += concat("              ... ", f.memory.runs.size() - RANGES_SHOWN, " more\n");
            break;
        }
        text += concat("              ", composed(range_line(start, bytes.size())), "\n");
    }
    return text;
}

// 0 to PAYLOAD_BYTES_MAX in decimal digits.
bool parse_payload_size(const std::string& text, uint32_t* value) {
    // At most three digits keeps v at 999 or below, so the arithmetic cannot overflow. Leading
    // zeros count as digits: "064" is read as 64, "0064" is refused.
    if (text.empty() || text.size() > 3) return false;
    uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    // *value is written only after this test, so a refused text leaves the caller's number as it
    // was.
    if (v > PAYLOAD_BYTES_MAX) return false;
    *value = v;
    return true;
}

// Arguments are checked before the firmware is read, so a typing error is reported without
// touching the file. The report is gathered in one string and printed once at the end.
int run_check_layout(CheckLayoutOptions& o) {
    const Reporter report("check-layout");
    if (o.flash.firmware.empty() || o.base.empty()) {
        report.error("--firmware and --base are needed");
        return EXIT_BAD_INPUT;
    }
    uint32_t base = 0;
    if (!parse_base_address(o.base, &base)) {
        report.error("--base must be 1 to 8 hexadecimal digits, with or without 0x");
        return EXIT_BAD_INPUT;
    }
    uint32_t payload = 0;
    // The test is on the text, not the number: even an explicit 0 is refused with the three-line
    // form, while an absent option leaves payload at 0.
    if (!o.payload_size.empty()) {
        if (o.three_line) {
            report.error("--payload-size applies to the five-line form only");
            return EXIT_BAD_INPUT;
        }
        if (!parse_payload_size(o.payload_size, &payload)) {
            report.error(concat("--payload-size must be 0 to ", PAYLOAD_BYTES_MAX));
            return EXIT_BAD_INPUT;
        }
    }
    FlashSetup setup;
    std::string error;
    if (!read_flash_arguments(o.flash, &setup, &error)) {
        report.error(error);
        return EXIT_BAD_INPUT;
    }
    const FlashSpan span = static_data_span(base, !o.three_line, payload);
    const HexImageForm form = o.three_line ? HEX_IMAGE_THREE_LINE : HEX_IMAGE_FIVE_LINE;
    std::string text = firmware_lines(setup);
    text +=
        concat("static data:  ", composed(range_line(span.start, span.length)),
               composed(o.three_line
                            ? std::string(", three-line form")
                            : (payload == 0 ? std::string(", five-line form without a payload")
                                            : concat(", five-line form with a payload of ", payload,
                                                     payload == 1 ? " byte" : " bytes"))),
               "\n");
    bool ok = true;
    // The sum is taken in 64 bits because it would wrap in 32: base 0xFFFFFFF8 with 16 bytes gives
    // 0x100000008, which is past the end, while 8 bytes end exactly at 2^32 and pass this half of
    // the test. A span refused here skips check_layout, so error holds a single reason.
    if (uint64_t{base} + span.length > (1ull << 32) ||
        !hex_image_fits_segment(base, form, payload)) {
        error = concat("the static data would cross a 64 KiB boundary from ",
                       composed(format_base_address(base)), ", which the library refuses");
        ok = false;
    } else {
        ok = check_layout(*setup.firmware, span, setup.rules, &error);
    }
    // A conflict goes into the report below the two ranges, so the reader can compare them with
    // the reason. The erase pages are mentioned only when a page size was set.
    text += ok ? concat("ok: the firmware defines no byte there",
                        setup.rules.page_size ? " nor in its erase pages" : "", "\n")
               : concat("failed: ", composed(error), "\n");
    // A report that could not be printed outranks the verdict, so neither the ok nor the conflict
    // code is returned without its text.
    if (!report.print(text)) return EXIT_BAD_INPUT;
    return ok ? EXIT_SUCCESS_CODE : EXIT_CHECK_FAILED;
}

}  // namespace

void add_check_layout_command(CLI::App& app, int* exit_code) {
    // Shared ownership for the same reason as in the batch command: the parser fills this object
    // after the function has returned, and the callback's copy keeps it alive.
    auto o = std::make_shared<CheckLayoutOptions>();
    CLI::App* command = app.add_subcommand(
        "check-layout",
        "Check a base address for the static data against an application firmware, before "
        "choosing it: the firmware must define no byte from the base address to the end of the "
        "static data's last field, gaps included (nor in its erase pages with --page-size). "
        "Prints the firmware's ranges, the static data's, and \"ok\" (exit 0) or the conflict "
        "(exit 1).");
    command->add_option("--firmware", o->flash.firmware,
                        "The application firmware, Intel HEX (types 00 to 05, read strictly)");
    command->add_option("--base", o->base, "Base address of the static data, hexadecimal");
    command->add_option("--payload-size", o->payload_size,
                        concat("Payload bytes of the largest image (0 to ", PAYLOAD_BYTES_MAX,
                               "; default 0: five-line images without a payload)"));
    command->add_flag("--three-line", o->three_line,
                      "The images are three-line (setup code and setup ID only, 8 bytes)");
    // This value and the page size go into o->flash beside the firmware path, and
    // read_flash_arguments takes all three together.
    command->add_option("--erased", o->flash.erased,
                        "Firmware bytes of this value (0xFF, 0x00) may lie in the static data's "
                        "region (firmware that ships it filled)");
    command->add_option("--page-size", o->flash.page_size,
                        "Erase page size (a power of two: 2048, 0x800, 2K): also refuse a page "
                        "that holds both");
    command->callback([o, exit_code] { *exit_code = run_check_layout(*o); });
}

}  // namespace statichex_tool
