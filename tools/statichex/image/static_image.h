// SPDX-License-Identifier: MIT
// The static data of one device, read back from the memory of an Intel HEX
// image, with the layout that GenStaticHexStr writes (offsets from the base
// address): setup code 0x000 (4 bytes, little-endian), setup ID 0x004 (4),
// SRP salt 0x100 (16), SRP verifier 0x110 (384, big-endian), instance UUID
// 0x300 (16, the reverse of its text order), payload length 0x310 (4,
// little-endian), payload 0x314. An image has the setup fields only, or also
// the salt and verifier, or also UUID, length and payload.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_layout.h"
#include "statichex/image/hex_reader.h"

namespace statichex_tool {

// The largest image file of a run, that a run writes and reads back: twice
// the 3330 characters of the largest image.
constexpr size_t IMAGE_MAX_SIZE = 8192;
// The largest file read as an image that a person names (inspect, verify,
// emulate): room for foreign HEX files that the reader should still report
// on precisely.
constexpr size_t NAMED_IMAGE_MAX_SIZE = 1u << 20;

// The field sizes of the library's layout (StaticDataImage).
constexpr size_t IMAGE_SALT_SIZE = sizeof(StaticDataImage::srp_salt);
constexpr size_t IMAGE_VERIFIER_SIZE = sizeof(StaticDataImage::srp_verifier);
constexpr size_t IMAGE_UUID_SIZE = sizeof(StaticDataImage::instance_uuid);

struct AddressRange {
    uint32_t start;
    uint32_t length;
};

struct StaticImage {
    uint32_t base_address = 0;
    int32_t setup_code = 0;
    std::array<uint8_t, 4> setup_id{};
    bool has_verifier = false;
    std::array<uint8_t, IMAGE_SALT_SIZE> salt{};
    std::array<uint8_t, IMAGE_VERIFIER_SIZE> verifier{};
    bool has_payload = false;
    std::array<uint8_t, IMAGE_UUID_SIZE> uuid{};  // in text order
    uint32_t payload_length = 0;
    std::vector<uint8_t> payload;
    std::vector<AddressRange> ranges;  // the memory the image covers

    StaticImage() = default;
    StaticImage(const StaticImage&) = delete;
    StaticImage& operator=(const StaticImage&) = delete;
    ~StaticImage();  // wipes the setup code, salt and verifier
};

// Reads the fields from memory. The base address is the lowest address
// present. Fails, with the reason in *error, when a field is incomplete,
// when bytes lie outside the fields, or when a payload length is 0 or
// above PAYLOAD_BYTES_MAX.
[[nodiscard]] bool static_image_decode(const HexMemory& memory, StaticImage* image,
                                       std::string* error);

// The setup ID's text: its bytes up to the first zero byte.
std::string setup_id_text(const StaticImage& image);

enum class ImageLoad {
    ok,
    unreadable,     // load_static_image: *error "PATH: system error"
    malformed_hex,  // *error "PATH:LINE[:COLUMN]: rule"
    bad_layout,     // *error "PATH: not a static-data image: reason"
};

// Why an image text did not decode, in parts, for each caller's wording.
struct ImageFault {
    size_t line = 0;     // malformed_hex: the record's 1-based line
    size_t column = 0;   // malformed_hex: its column, 0 for the whole record
    std::string reason;  // malformed_hex: the rule it breaks; bad_layout: the layout's fault
};

// Decodes an image's Intel HEX text strictly (hex_read, then
// static_image_decode) into *image; every byte read from the text is wiped
// from the reader's memory before it returns. Returns ok, malformed_hex or
// bad_layout, with the fault's parts in *error.
[[nodiscard]] ImageLoad decode_static_image(std::string_view text, StaticImage* image,
                                            ImageFault* error);

// "line LINE: rule", how a run's checks name a record's fault.
std::string record_fault_text(const ImageFault& fault);

// decode_static_image as a run's checks word its faults: false with
// "line LINE: rule" for a malformed record, or layout_lead followed by the
// layout's fault ("not a static-data image: ...").
[[nodiscard]] bool decode_checked_image(std::string_view text, StaticImage* image,
                                        std::string_view layout_lead, std::string* error);

// Reads and decodes an image file ("-" is standard input, named "standard
// input"), of at most NAMED_IMAGE_MAX_SIZE bytes.
[[nodiscard]] ImageLoad load_static_image(const std::string& path, StaticImage* image,
                                          std::string* error);

}  // namespace statichex_tool
