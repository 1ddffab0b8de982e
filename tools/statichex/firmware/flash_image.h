// SPDX-License-Identifier: MIT
// One device's flash: its static data checked against the firmware's
// layout, merged with it, and written in the format a programmer loads.
//
// The static data covers its whole span, from the base address to the end
// of its last field, gaps included: the firmware must leave all of it alone
// (a byte it defines there would be overwritten, or would overwrite the
// static data at its next update), except bytes equal to the flash's erased
// value when the user names it, for firmware that ships its reserved region
// filled. With a page size, no erase page may hold both static data and
// firmware bytes: erasing the page for either would erase the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "statichex/firmware/firmware_hex.h"
#include "statichex/image/hex_reader.h"

namespace statichex_tool {

// [start, start + length): length >= 1 and start + length <= 2^32.
struct FlashSpan {
    uint32_t start;
    uint32_t length;
    uint64_t end() const { return uint64_t{start} + length; }
};

// "0x00030000-0x0003028F", the inclusive range as the messages write it.
std::string span_text(FlashSpan span);

// The span of an image's fields from its base: three-line, five-line, or
// five-line with a payload of payload_length bytes.
FlashSpan static_data_span(uint32_t base, bool has_verifier, uint32_t payload_length);

struct LayoutRules {
    std::optional<uint8_t> erased;  // firmware bytes of this value may lie in the span
    uint32_t page_size = 0;         // 0: pages are not checked
};

// True when the firmware leaves span (and, with a page size, its pages)
// alone; false with *error naming the static data's range and the
// firmware's range that meets it.
[[nodiscard]] bool check_layout(const FirmwareHex& firmware, FlashSpan span,
                                const LayoutRules& rules, std::string* error);

enum class OutputFormat { hex, bin, srec };

// "hex", "bin", "srec"; false for anything else.
[[nodiscard]] bool parse_output_format(std::string_view text, OutputFormat* format);
const char* output_format_extension(OutputFormat format);  // ".hex", ".bin", ".srec"

// The largest file --format bin writes: from the lowest address to the
// highest, a firmware and its static data far apart would fill a disk.
constexpr uint64_t BIN_OUTPUT_MAX = 16u << 20;

// How a run writes each device's file: the format, the bytes no record
// defines in a bin file, and the firmware to merge (or none).
struct FlashOutput {
    OutputFormat format = OutputFormat::hex;
    uint8_t fill = 0xFF;
    const FirmwareHex* firmware = nullptr;
};

// The device's file: image_text is the library's Intel HEX of the static
// data (written unchanged for hex without a firmware), image its bytes.
// The firmware's layout must have been checked against the image's span.
// Returns false with *error when a bin file would exceed BIN_OUTPUT_MAX.
// Every byte of image copied into scratch memory is wiped before return.
[[nodiscard]] bool render_flash(const FlashOutput& output, std::string_view image_text,
                                const HexMemory& image, std::string* out, std::string* error);

// The writers under render_flash, over any memory: Intel HEX with 04
// records (and the start record of start_type, FIRMWARE_START_NONE for
// none), Motorola S-records (S0, S3 data, S5, S7 with the start address),
// and raw bytes from the lowest address with gaps of fill.
void write_intel_hex(const HexMemory& memory, uint8_t start_type, uint32_t start, std::string* out);
void write_srec(const HexMemory& memory, uint32_t start_address, std::string* out);
[[nodiscard]] bool write_bin(const HexMemory& memory, uint8_t fill, std::string* out,
                             std::string* error);

}  // namespace statichex_tool
