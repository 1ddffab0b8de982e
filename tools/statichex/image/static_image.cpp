// SPDX-License-Identifier: MIT
#include "statichex/image/static_image.h"

#include <cstring>

#include "platform/platform.h"
#include "statichex/common/input.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/image/request_values.h"

namespace statichex_tool {

// Turns the Intel HEX text of an image into a StaticImage and refuses one that does not match the
// layout exactly. The text becomes a HexMemory, static_image_decode reads the field groups from it
// by their offset from the lowest address, and the outer functions word the fault for their
// callers. The group decoders run in a fixed order and add what they read to one count of covered
// bytes, which the last check compares with the bytes present. A failed decode can leave the image
// partly filled, so its fields count only after success.
StaticImage::~StaticImage() {
    secure_wipe(&setup_code, sizeof setup_code);
    secure_wipe(salt.data(), salt.size());
    secure_wipe(verifier.data(), verifier.size());
}

namespace {

// An offset as the messages write it: "0x" and uppercase digits, unpadded.
std::string offset_text(uint32_t offset) { return concat("0x", composed(hex_fixed(offset, 1))); }

// One past the block's last byte, so the message subtracts 1: a salt at 0x100 and 16 + 384 bytes
// end at 0x290, and the message names 0x28F.
constexpr uint32_t VERIFIER_BLOCK_END =
    IMAGE_VERIFIER_BLOCK_OFFSET + static_cast<uint32_t>(VERIFIER_BLOCK_SIZE);

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as an int
// would reach the sign bit. The bytes 4E 61 BC 00 give 0x00BC614E, which is 12345678.
uint32_t little_endian_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The image's memory seen from its base address, where each field lies at
// its offset.
struct ImageFields {
    // Borrowed, so the memory must outlive this view.
    const HexMemory& memory;
    uint32_t base;
};

// Offsets are taken modulo 2^32 only where the image really wraps; an image
// whose fields would pass 2^32 is refused as incomplete.
bool read_field(const ImageFields& fields, uint32_t offset, std::span<uint8_t> out) {
    // The sum is taken in 64 bits so that it cannot wrap. A field may end exactly at 2^32: with
    // base 0xFFFFFFF8 the 8 setup bytes pass, and any later field is refused.
    if (uint64_t{fields.base} + offset + out.size() > 0x1'0000'0000ull) return false;
    return hex_memory_read(fields.memory, fields.base + offset, out);
}

bool field_touched(const ImageFields& fields, uint32_t offset, uint32_t length) {
    // Without this test, base 0xFFFFFF00 plus offset 0x100 would wrap to address 0 and ask about
    // the wrong memory.
    if (uint64_t{fields.base} + offset >= 0x1'0000'0000ull) return false;
    return hex_memory_touches(fields.memory, fields.base + offset, length);
}

// The setup code and setup ID, which every image has.
bool decode_setup_fields(const ImageFields& fields, StaticImage* image, std::string* error) {
    uint8_t setup[8];
    if (!read_field(fields, IMAGE_SETUP_CODE_OFFSET, setup)) {
        *error = concat("the setup code and setup ID (8 bytes at the base address ",
                        composed(format_base_address(fields.base)), ") are incomplete");
        return false;
    }
    // The value is not range-checked here: stored bytes FF FF FF FF become -1, and callers must
    // expect such codes.
    image->setup_code = static_cast<int32_t>(little_endian_u32(setup));
    std::memcpy(image->setup_id.data(), setup + 4, 4);
    // This stack copy holds the setup code too, and the image's destructor does not reach it.
    secure_wipe(setup, sizeof setup);
    return true;
}

// The SRP salt and verifier, whole when any byte of their block is there.
bool decode_verifier_block(const ImageFields& fields, StaticImage* image, uint64_t* covered,
                           std::string* error) {
    // One byte is enough to make the whole block mandatory: a lone byte at 0x150 sets
    // has_verifier, and the reads below then fail instead of the byte being passed over.
    image->has_verifier = field_touched(fields, IMAGE_SRP_SALT_OFFSET, VERIFIER_BLOCK_SIZE);
    if (!image->has_verifier) return true;
    if (!read_field(fields, IMAGE_SRP_SALT_OFFSET, image->salt) ||
        !read_field(fields, IMAGE_SRP_VERIFIER_OFFSET, image->verifier)) {
        *error = concat("the SRP salt and verifier (offsets ",
                        composed(offset_text(IMAGE_SRP_SALT_OFFSET)), " to ",
                        composed(offset_text(VERIFIER_BLOCK_END - 1)), ") are incomplete");
        return false;
    }
    *covered += VERIFIER_BLOCK_SIZE;
    return true;
}

// The instance UUID, the payload length and the payload, whole when any
// byte from the UUID to the largest payload's end is there, and only after
// a verifier.
bool decode_uuid_and_payload(const ImageFields& fields, StaticImage* image, uint64_t* covered,
                             std::string* error) {
    image->has_payload = field_touched(fields, IMAGE_INSTANCE_UUID_OFFSET,
                                       IMAGE_PAYLOAD_OFFSET - IMAGE_INSTANCE_UUID_OFFSET) ||
                         field_touched(fields, IMAGE_PAYLOAD_OFFSET, PAYLOAD_BYTES_MAX);
    if (!image->has_payload) return true;
    // Relies on decode_verifier_block having set has_verifier for this same image.
    if (!image->has_verifier) {
        *error = "the image has a payload but no SRP salt and verifier";
        return false;
    }
    std::array<uint8_t, IMAGE_UUID_SIZE> stored{};
    uint8_t length[4];
    if (!read_field(fields, IMAGE_INSTANCE_UUID_OFFSET, stored) ||
        !read_field(fields, IMAGE_PAYLOAD_LENGTH_OFFSET, length)) {
        *error = concat("the instance UUID and payload length (offsets ",
                        composed(offset_text(IMAGE_INSTANCE_UUID_OFFSET)), " to ",
                        composed(offset_text(IMAGE_PAYLOAD_OFFSET - 1)), ") are incomplete");
        return false;
    }
    // The image stores the UUID back to front, so the last stored byte becomes uuid[0].
    for (size_t j = 0; j < IMAGE_UUID_SIZE; ++j) image->uuid[j] = stored[IMAGE_UUID_SIZE - 1 - j];
    image->payload_length = little_endian_u32(length);
    // The length comes from the image, so it is bounded before it sizes the buffer below.
    if (image->payload_length == 0 || image->payload_length > PAYLOAD_BYTES_MAX) {
        *error = concat("the payload length ", image->payload_length, " is not between 1 and ",
                        PAYLOAD_BYTES_MAX);
        return false;
    }
    image->payload.assign(image->payload_length, 0);
    // Reads exactly the stated length. If the length says 10 but 12 bytes are present, this
    // succeeds and the two left over make check_nothing_outside_fields fail.
    if (!read_field(fields, IMAGE_PAYLOAD_OFFSET, image->payload)) {
        *error = concat("the payload holds fewer bytes than its length of ", image->payload_length);
        return false;
    }
    *covered += IMAGE_PAYLOAD_OFFSET - IMAGE_INSTANCE_UUID_OFFSET + image->payload_length;
    return true;
}

// The fields read are all there is: runs never overlap, so the image holds
// no other byte exactly when its runs hold as many bytes as the fields.
bool check_nothing_outside_fields(const StaticImage& image, uint64_t covered, std::string* error) {
    // An image with only the setup fields covers 8 bytes; one stray byte at offset 0x008 makes 9
    // present, and the image is refused.
    uint64_t present = 0;
    for (const AddressRange& r : image.ranges) present += r.length;
    if (present != covered) {
        *error = "the image holds data outside the static-data fields";
        return false;
    }
    return true;
}

}  // namespace

bool static_image_decode(const HexMemory& memory, StaticImage* image, std::string* error) {
    if (memory.runs.empty()) {
        *error = "the image holds no data";
        return false;
    }
    // Taking begin() as the lowest address needs runs ordered by address. If an image lacks its
    // first bytes, the base moves up and all offsets shift with it.
    const ImageFields fields{memory, memory.runs.begin()->first};
    image->base_address = fields.base;
    // Only the ranges are emptied for a reused image; the salt, verifier and payload keep old
    // contents when their group is absent, so read them only behind has_verifier and has_payload.
    image->ranges.clear();
    for (const auto& [start, bytes] : memory.runs) {
        image->ranges.push_back({start, static_cast<uint32_t>(bytes.size())});
    }
    uint64_t covered = 8;  // the setup code and setup ID
    // The chain stops at the first fault, so *error keeps that one reason. The verifier must come
    // before the payload, which tests has_verifier, and the byte count must come last, once
    // covered is complete.
    return decode_setup_fields(fields, image, error) &&
           decode_verifier_block(fields, image, &covered, error) &&
           decode_uuid_and_payload(fields, image, &covered, error) &&
           check_nothing_outside_fields(*image, covered, error);
}

std::string setup_id_text(const StaticImage& image) {
    // An ID may fill all four bytes with no zero after it, so the size bounds the scan. The bytes
    // 41 42 00 43 give "AB", and a leading zero gives an empty text.
    size_t n = 0;
    while (n < image.setup_id.size() && image.setup_id[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(image.setup_id.data()), n);
}

ImageLoad decode_static_image(std::string_view text, StaticImage* image, ImageFault* error) {
    HexMemory memory;
    HexError hex_error;
    const bool read = hex_read(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &memory, &hex_error);
    // Memory from a failed read is not decoded, as it may hold only part of the image.
    const bool decoded = read && static_image_decode(memory, image, &error->reason);
    // Both results are kept in flags so that this wipe runs before any return, also after a failed
    // read or decode.
    for (auto& [start, bytes] : memory.runs) secure_wipe(bytes.data(), bytes.size());
    if (!read) {
        error->line = hex_error.line;
        error->column = hex_error.column;
        error->reason = std::move(hex_error.rule);
        return ImageLoad::malformed_hex;
    }
    return decoded ? ImageLoad::ok : ImageLoad::bad_layout;
}

std::string record_fault_text(const ImageFault& fault) {
    return concat("line ", fault.line, ": ", composed(fault.reason));
}

bool decode_checked_image(std::string_view text, StaticImage* image, std::string_view layout_lead,
                          std::string* error) {
    ImageFault fault;
    switch (decode_static_image(text, image, &fault)) {
        case ImageLoad::ok:
            return true;
        case ImageLoad::bad_layout:
            *error = concat(composed(layout_lead), composed(fault.reason));
            return false;
        // Only malformed_hex gets here, since decode_static_image returns no other value.
        default:
            *error = record_fault_text(fault);
            return false;
    }
}

ImageLoad load_static_image(const std::string& path, StaticImage* image, std::string* error) {
    std::string text;
    if (!read_input(path, NAMED_IMAGE_MAX_SIZE, &text, error)) return ImageLoad::unreadable;
    ImageFault fault;
    const ImageLoad load = decode_static_image(text, image, &fault);
    // Must follow the decode, which reads this buffer through a view. It runs for every outcome,
    // as the HEX text spells out the same secrets.
    wipe_string(&text);
    const std::string name = path == "-" ? "standard input" : path;
    if (load == ImageLoad::malformed_hex) {
        *error = concat(composed(source_place(name, fault.line, fault.column)), ": ",
                        composed(fault.reason));
    } else if (load == ImageLoad::bad_layout) {
        *error = concat(redacted(name), ": not a static-data image: ", composed(fault.reason));
    }
    return load;
}

}  // namespace statichex_tool
