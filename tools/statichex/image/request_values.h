// SPDX-License-Identifier: MIT
// The values of one device's request, as flags, a CSV row or the Python
// module give them, with the strict readers and writers of each value, and
// the five-line request text built from them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_layout.h"
#include "statichex/common/setup_code.h"

namespace statichex_tool {

// The largest payload that a request can carry: a payload token holds at
// most 1023 base64 characters, which decode to at most PAYLOAD_BYTES_MAX
// bytes. The largest setup code is the library's SETUP_CODE_MAX.
constexpr size_t PAYLOAD_MAX = PAYLOAD_BYTES_MAX;

// One device's values, as flags or a CSV row give them.
struct ImageRequest {
    uint32_t base = 0;
    uint32_t setup_code = 0;
    std::string setup_id;
    std::optional<std::array<uint8_t, 16>> uuid;  // in text order
    std::vector<uint8_t> payload;

    ImageRequest() = default;
    ImageRequest(const ImageRequest&) = default;
    ImageRequest& operator=(const ImageRequest&) = default;
    ~ImageRequest();
};

// Whether r's image stays within its base address's 64 KiB segment, as the
// library requires: every record of an image shares one extended address.
bool fits_segment(const ImageRequest& r);

// Why a device's values cannot make an image, as gen and the Python module
// both say it: a payload of payload_size bytes is too large for a request,
// or the image from base would cross its 64 KiB segment.
std::string payload_too_large_text(size_t payload_size);
std::string segment_crossing_text(uint32_t base);

// The five-line request text of r. A request without a payload carries the
// token "=", which decodes to nothing, so that the image has the verifier
// block but no UUID or payload records. Without a UUID, a fresh random
// (version 4) one is drawn when there is a payload to go with it.
// Returns false only when the random source fails.
[[nodiscard]] bool build_request(const ImageRequest& r, std::string* text);

// Strict readers of single values; each returns false for anything else.
// Base address: 1 to 8 hexadecimal digits, optional 0x prefix.
[[nodiscard]] bool parse_base_address(std::string_view text, uint32_t* out);
// A base address (or any 32-bit address) as messages write it: "0x" and
// eight uppercase hexadecimal digits.
std::string format_base_address(uint32_t address);
// Setup ID: 1 to 4 printable ASCII characters other than the blank.
[[nodiscard]] bool valid_setup_id(std::string_view text);
// UUID: the 8-4-4-4-12 hexadecimal form, digits of either case.
[[nodiscard]] bool parse_uuid(std::string_view text, std::array<uint8_t, 16>* out);
std::string format_uuid(const std::array<uint8_t, 16>& uuid);

// Standard base64 (RFC 4648 section 4). The decoder takes padded or
// unpadded text, and refuses any other character, a misplaced "=" or a lone
// final character. The encoder pads only when pad is set.
[[nodiscard]] bool base64_decode_strict(std::string_view text, std::vector<uint8_t>* out);
std::string base64_encode(const std::vector<uint8_t>& bytes, bool pad);

}  // namespace statichex_tool
