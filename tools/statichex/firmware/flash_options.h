// SPDX-License-Identifier: MIT
// What gen is told about the device's flash: the firmware to
// merge, the erased value, the erase page size and the output format; read
// and checked once per command, then applied to each image.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "statichex/firmware/firmware_hex.h"
#include "statichex/firmware/flash_image.h"

namespace CLI {
class App;
}

namespace statichex_tool {

// The largest firmware HEX file read: 64 MiB of text holds about 23 MiB of
// data, more than the flash of the devices such a tool programs.
constexpr size_t FIRMWARE_FILE_MAX = 64u << 20;

// The options as given on the command line.
struct FlashArguments {
    std::string firmware;   // --firmware APP.hex, empty for none
    std::string erased;     // --erased 0xFF, empty for none
    std::string page_size;  // --page-size N, empty for none
    std::string format;     // --format hex|bin|srec, empty for hex
};

// Registers --firmware, --erased, --page-size and --format on command.
void add_flash_options(CLI::App* command, FlashArguments* arguments);

// The options read: the firmware read from its file, the rules, the format.
struct FlashSetup {
    std::unique_ptr<FirmwareHex> firmware;  // null without --firmware
    std::string firmware_path;
    // The firmware file's bytes as read, so that a run can record their
    // digest; the caller may clear it once done.
    std::string firmware_file;
    LayoutRules rules;
    FlashOutput output;  // output.firmware points at *firmware

    bool merges() const { return firmware != nullptr; }
    bool plain() const { return !merges() && output.format == OutputFormat::hex; }
};

// An unsigned number, decimal or hexadecimal after 0x, at most max: the
// values these options and a run's manifest write.
[[nodiscard]] bool parse_flash_number(std::string_view text, uint64_t max, uint64_t* value);
// "0xFF", "FF", "255": one byte, hexadecimal with 0x or decimal.
[[nodiscard]] bool parse_erased_value(std::string_view text, uint8_t* value);
// A page size: decimal or 0x hexadecimal, optionally with K (KiB), from 1
// to 2^31; a power of two, as flash erase pages are.
[[nodiscard]] bool parse_page_size(std::string_view text, uint32_t* value);

// Reads a firmware file strictly: a regular file only (a link, a FIFO or a
// device is refused at once, never waited on), at most FIRMWARE_FILE_MAX
// bytes, Intel HEX as firmware_hex_read reads it. *error names the file.
[[nodiscard]] bool load_firmware(const std::string& path, FirmwareHex* firmware, std::string* error,
                                 std::string* file = nullptr);

// Checks the arguments and reads the firmware into *setup. --erased and
// --page-size without --firmware are refused (they would silently do
// nothing), except --erased with --format bin, whose gaps it fills.
[[nodiscard]] bool read_flash_arguments(const FlashArguments& arguments, FlashSetup* setup,
                                        std::string* error);

// One device's file from the library's image text: the layout checked
// against the firmware (when there is one), then merged and written in the
// format. false with *error (a layout refusal names both ranges).
[[nodiscard]] bool device_flash_file(const FlashSetup& setup, std::string_view image_text,
                                     std::string* out, std::string* error);

}  // namespace statichex_tool
