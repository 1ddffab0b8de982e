// SPDX-License-Identifier: MIT
#include "statichex/firmware/flash_options.h"

#include <CLI/CLI.hpp>
#include <utility>

#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/os/os.h"

namespace statichex_tool {

namespace {

// An unsigned number: decimal, or hexadecimal after 0x; false when it holds
// anything else or passes max.
bool parse_number(std::string_view text, uint64_t max, uint64_t* value) {
    // Without the 0x prefix the digits are decimal, so a bare "FF" is refused and "10" means ten.
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Ten digits at most keep the sum below within 64 bits: ten hexadecimal digits stay under
    // 2^40, ten decimal ones under 10^10. Leading zeros count towards the ten. A lone "0x" is too
    // short for the prefix test above and fails in the loop, where 'x' is no decimal digit.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (const char c : text) {
        const int digit = base == 16 ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (v > max) return false;
    *value = v;
    return true;
}

}  // namespace

bool parse_flash_number(std::string_view text, uint64_t max, uint64_t* value) {
    return parse_number(text, max, value);
}

// CLI11 binds each option to its string by reference, so *arguments must outlive the parsing of
// command. The values are kept as raw text here; read_flash_arguments checks them later and takes
// an empty string as an option not given.
void add_flash_options(CLI::App* command, FlashArguments* arguments) {
    command->add_option(
        "--firmware", arguments->firmware,
        "Merge each image with this application firmware (Intel HEX, types 00 to 05, read "
        "strictly), after checking that the firmware defines no byte from the base address to "
        "the end of the static data's last field, gaps included (exit 2, naming both ranges)");
    command->add_option(
        "--erased", arguments->erased,
        "The flash's erased value (0xFF, 0x00): firmware bytes of this value may lie in the "
        "static data's region (firmware that ships it filled), and --format bin fills gaps "
        "with it (default 0xFF)");
    command->add_option("--page-size", arguments->page_size,
                        "Erase page size in bytes (a power of two: 2048, 0x800, 2K): also refuse "
                        "a page that would hold both static data and firmware bytes");
    command->add_option("--format", arguments->format,
                        "Output format: hex (default: Intel HEX), bin (raw bytes from the lowest "
                        "address, gaps filled with the erased value), srec (Motorola S-records, "
                        "32-bit addresses, S7 end record)");
}

bool parse_erased_value(std::string_view text, uint8_t* value) {
    uint64_t v = 0;
    // The limit of 0xFF makes the narrowing below lossless; on failure *value keeps what it held.
    if (!parse_number(text, 0xFF, &v)) return false;
    *value = static_cast<uint8_t>(v);
    return true;
}

bool parse_page_size(std::string_view text, uint32_t* value) {
    uint64_t scale = 1;
    // The suffix has to go before parsing, as parse_number accepts no trailing letter. "K" alone
    // leaves an empty text, which is refused there.
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        scale = 1024;
        text.remove_suffix(1);
    }
    uint64_t v = 0;
    // Bounding the number before it is scaled keeps the product at or below 2^41. The bound is
    // tested again afterwards, since "4194304K" passes here but scales to 2^32.
    if (!parse_number(text, 1ull << 31, &v)) return false;
    v *= scale;
    // A power of two has a single bit set, so v & (v - 1) is 0: 2K gives 0x800 & 0x7FF = 0, while
    // 3K gives 0xC00 & 0xBFF = 0x800 and is refused. Zero would pass that test, and in LayoutRules
    // it means that pages are not checked, so it is ruled out by itself.
    if (v == 0 || v > (1ull << 31) || (v & (v - 1)) != 0) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool load_firmware(const std::string& path, FirmwareHex* firmware, std::string* error,
                   std::string* file) {
    if (os_file_kind(path) != OsFileKind::regular) {
        *error = concat(redacted(path),
                        ": not a regular file (a firmware file is read only from a regular "
                        "file, never from a link, a FIFO or a device)");
        return false;
    }
    std::string text;
    if (!os_read_file(path, FIRMWARE_FILE_MAX, &text, error)) return os_reason(error);
    HexError hex_error;
    if (!firmware_hex_read(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           firmware, &hex_error)) {
        *error = concat(composed(source_place(path, hex_error.line, hex_error.column)), ": ",
                        composed(hex_error.rule));
        return false;
    }
    // A HEX file can be well formed and still define no byte; merging it would change nothing, so
    // it is refused.
    if (firmware->memory.runs.empty()) {
        *error = concat(redacted(path), ": the firmware holds no data");
        return false;
    }
    // Handed over last, once the text is parsed and accepted, so the caller's string is untouched
    // on failure.
    if (file != nullptr) *file = std::move(text);
    return true;
}

// The format is read first because the later test of --erased depends on it. After false, *setup
// may be partly filled and must not be used: merges() can already be true although the firmware
// failed to load.
bool read_flash_arguments(const FlashArguments& arguments, FlashSetup* setup, std::string* error) {
    if (!arguments.format.empty() &&
        !parse_output_format(arguments.format, &setup->output.format)) {
        *error =
            concat("--format must be hex, bin or srec, not '", redacted(arguments.format), "'");
        return false;
    }
    if (!arguments.erased.empty()) {
        uint8_t value = 0;
        if (!parse_erased_value(arguments.erased, &value)) {
            *error = "--erased must be one byte: 0xFF, 0x00, or 0 to 255";
            return false;
        }
        // One option feeds two uses: the layout check's tolerated value and the bin writer's gap
        // fill. When it is not given, rules.erased stays unset and no firmware byte in the span is
        // excused.
        setup->rules.erased = value;
        setup->output.fill = value;
    }
    if (!arguments.page_size.empty() &&
        !parse_page_size(arguments.page_size, &setup->rules.page_size)) {
        *error = "--page-size must be a power of two from 1 to 2^31 (2048, 0x800, 2K)";
        return false;
    }
    if (arguments.firmware.empty()) {
        if (!arguments.page_size.empty()) {
            *error = "--page-size checks the layout against a --firmware, which is not given";
            return false;
        }
        if (!arguments.erased.empty() && setup->output.format != OutputFormat::bin) {
            *error = "--erased applies to a --firmware or to --format bin";
            return false;
        }
        return true;
    }
    setup->firmware = std::make_unique<FirmwareHex>();
    setup->firmware_path = arguments.firmware;
    if (!load_firmware(arguments.firmware, setup->firmware.get(), error, &setup->firmware_file)) {
        return false;
    }
    // The pointer refers to the heap object that setup->firmware owns, so it stays valid if the
    // setup is moved, but not if that firmware is reset or replaced.
    setup->output.firmware = setup->firmware.get();
    return true;
}

bool device_flash_file(const FlashSetup& setup, std::string_view image_text, std::string* out,
                       std::string* error) {
    if (setup.plain()) {
        out->assign(image_text);
        return true;
    }
    HexMemory image;
    HexError hex_error;
    const bool read =
        hex_read(std::span(reinterpret_cast<const uint8_t*>(image_text.data()), image_text.size()),
                 &image, &hex_error);
    // The span below dereferences the first and last runs, so an image without runs must stop
    // here.
    bool ok = read && !image.runs.empty();
    if (!ok) *error = concat("the library's image does not read back: ", composed(hex_error.rule));
    if (ok && setup.merges()) {
        // Runs are ordered by start address, so the span goes from the first run's start to the
        // last run's end, gaps included. With a first run at 0x30000 and a last one of 0x20 bytes
        // at 0x30100, its length is 0x120.
        const auto& [last_start, last_bytes] = *image.runs.rbegin();
        const uint32_t base = image.runs.begin()->first;
        const FlashSpan span{base, static_cast<uint32_t>(last_start + last_bytes.size() - base)};
        ok = check_layout(*setup.firmware, span, setup.rules, error);
        if (!ok)
            *error = concat(composed(*error), " (firmware ", redacted(setup.firmware_path), ")");
    }
    // render_flash relies on the layout having been checked, hence the order. Without a firmware
    // there is nothing to check, and a bin or srec image comes straight here.
    if (ok) ok = render_flash(setup.output, image_text, image, out, error);
    // Reached on success and on failure alike, as the failures above set ok instead of returning;
    // an early return would leave the decoded bytes in memory.
    for (auto& [start, bytes] : image.runs) secure_wipe(bytes.data(), bytes.size());
    return ok;
}

}  // namespace statichex_tool
