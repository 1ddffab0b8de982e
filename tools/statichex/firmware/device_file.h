// SPDX-License-Identifier: MIT
// A device's file as gen writes it (merged with a firmware or not;
// hex, bin or srec) read back to the static data it holds: for a rerun's
// keep-check and verify DIR, which check that static data as they check an
// image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "statichex/firmware/flash_image.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/image/hex_reader.h"
#include "statichex/image/static_image.h"

namespace statichex_tool {

// Motorola S-records, read strictly: every line 'S', a type digit, an even
// number of hexadecimal digits; the count matches; the checksum is the
// ones' complement of the sum of count, address and data; S0 (header) at
// most once and first; S1, S2, S3 data with 16-, 24-, 32-bit addresses, no
// byte placed twice; S5 or S6 (record count) equal to the data records
// before it; exactly one S7, S8 or S9 end record, last. *start gets its
// address. LF or CRLF line ends.
[[nodiscard]] bool srec_read(std::span<const uint8_t> text, HexMemory* memory, uint32_t* start,
                             HexError* error);

// How a device file was written, as far as reading it back needs: its
// format, the value of bytes no record defines (bin gaps, and for the
// others what the flash holds there), and a bin file's first address.
struct DeviceFileForm {
    OutputFormat format = OutputFormat::hex;
    uint8_t fill = 0xFF;
    uint32_t low = 0;  // bin: the address of the file's first byte
};

// The form of the files that setup writes for static data at base: a bin
// file starts at the firmware's lowest address or at base, the lower.
DeviceFileForm device_file_form(const FlashSetup& setup, uint32_t base);

// The library's own Intel HEX text of the static data that content, a
// device file of form, holds in span (the row's static data: base and
// length from its values). The static data is found with the firmware
// header's reader and written again as GenStaticHexStr writes it, so that
// check_image can judge it, and a rerun can see whether the file is the
// one it would write now (device_flash_file of the text gives content
// again). false with *error when the file does not read in its format or
// holds no static data there. *text holds secrets: the caller wipes it.
[[nodiscard]] bool image_text_of_device_file(const DeviceFileForm& form, std::string_view content,
                                             FlashSpan span, std::string* text, std::string* error);

// The library's own Intel HEX text of image (as read back from a dump),
// written as GenStaticHexStr writes it; false when the image would leave
// its base address's 64 KiB segment. *text holds secrets: the caller wipes it.
[[nodiscard]] bool image_text_of_static_image(const StaticImage& image, std::string* text);

// The largest device file a rerun or verify DIR reads: an image, or with a
// firmware or in bin or srec, as large as a bin file may be (srec takes
// about 2.6 characters per byte).
size_t device_file_max_size(const FlashSetup& setup);

}  // namespace statichex_tool
