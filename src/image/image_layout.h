// SPDX-License-Identifier: MIT
// What an image is made of, as GenStaticHexStr writes it: the layout of the
// static data from the base address, the limits of a request's values, the
// two forms and the 64 KiB rule. Apart from image.h, so that the tool reads
// these values from here without the library's request type.
#pragma once

#include <cstddef>
#include <cstdint>

#include "verifier/verifier.h"

// The static data of one device, as offsets from the base address. Only the
// layout is used (offsetof, sizeof of members): no object of this type is
// ever built. The two reserved ranges are never covered by a record.
struct StaticDataImage {
    uint8_t setup_code[4];  // setup code, 32-bit two's complement, LSB first
    uint8_t setup_id[4];    // setup ID characters, zero-padded
    uint8_t reserved_008[0xF8];
    uint8_t srp_salt[16];       // verifier block bytes 0..15
    uint8_t srp_verifier[384];  // verifier block bytes 16..399, big-endian
    uint8_t reserved_290[0x70];
    uint8_t instance_uuid[16];  // line 4's 16 bytes, reverse of text order
    uint8_t payload_length[4];  // payload byte count, LSB first
    uint8_t payload[1024];      // the decoded payload bytes
};

constexpr uint32_t IMAGE_SETUP_CODE_OFFSET = offsetof(StaticDataImage, setup_code);
constexpr uint32_t IMAGE_SETUP_ID_OFFSET = offsetof(StaticDataImage, setup_id);
constexpr uint32_t IMAGE_SRP_SALT_OFFSET = offsetof(StaticDataImage, srp_salt);
constexpr uint32_t IMAGE_SRP_VERIFIER_OFFSET = offsetof(StaticDataImage, srp_verifier);
constexpr uint32_t IMAGE_INSTANCE_UUID_OFFSET = offsetof(StaticDataImage, instance_uuid);
constexpr uint32_t IMAGE_PAYLOAD_LENGTH_OFFSET = offsetof(StaticDataImage, payload_length);
constexpr uint32_t IMAGE_PAYLOAD_OFFSET = offsetof(StaticDataImage, payload);
// The verifier block is written as one run over srp_salt and srp_verifier.
constexpr uint32_t IMAGE_VERIFIER_BLOCK_OFFSET = IMAGE_SRP_SALT_OFFSET;

static_assert(IMAGE_SETUP_CODE_OFFSET == 0x000 && IMAGE_SETUP_ID_OFFSET == 0x004);
static_assert(IMAGE_SRP_SALT_OFFSET == 0x100 && IMAGE_SRP_VERIFIER_OFFSET == 0x110);
static_assert(IMAGE_INSTANCE_UUID_OFFSET == 0x300 && IMAGE_PAYLOAD_LENGTH_OFFSET == 0x310);
static_assert(IMAGE_PAYLOAD_OFFSET == 0x314);
static_assert(sizeof(StaticDataImage::srp_salt) == static_cast<size_t>(VERIFIER_SALT_SIZE));
static_assert(sizeof(StaticDataImage::srp_salt) + sizeof(StaticDataImage::srp_verifier) ==
              static_cast<size_t>(VERIFIER_BLOCK_SIZE));
static_assert(IMAGE_VERIFIER_BLOCK_OFFSET + static_cast<uint32_t>(VERIFIER_BLOCK_SIZE) == 0x290);

// Sizes of the values one request carries.
constexpr size_t SETUP_ID_FIELD_SIZE = 5;  // up to 4 characters and a zero
constexpr size_t INSTANCE_UUID_SIZE = 16;
constexpr size_t PAYLOAD_TEXT_SIZE = 1024;   // a token of at most 1023 characters
constexpr size_t PAYLOAD_BYTES_SIZE = 1024;  // base64_decode's output area
constexpr size_t PAYLOAD_BYTES_MAX = 767;    // what 1023 base64 characters yield
constexpr size_t PASSWORD_TEXT_SIZE = 11;    // "DDD-DD-DDD" and a zero
constexpr int32_t SETUP_CODE_MIN = 0;
constexpr int32_t SETUP_CODE_MAX = 99999999;
static_assert(sizeof(StaticDataImage::payload) == PAYLOAD_BYTES_SIZE);
static_assert(PASSWORD_TEXT_SIZE == static_cast<size_t>(VERIFIER_PASSWORD_LENGTH) + 1);
static_assert(PAYLOAD_BYTES_MAX == (PAYLOAD_TEXT_SIZE - 1) / 4 * 3 + 2);

// The two forms of a request, by the number of newline bytes in the buffer.
enum HexImageForm : int32_t {
    HEX_IMAGE_THREE_LINE = 3,  // lines 1-3: setup record only
    HEX_IMAGE_FIVE_LINE = 5,   // lines 1-5: also verifier block, UUID and payload
};

// Offset of the last byte the image of a form and payload length covers.
constexpr uint32_t hex_image_last_offset(HexImageForm form, uint32_t payload_length) {
    if (form != HEX_IMAGE_FIVE_LINE) return IMAGE_SETUP_ID_OFFSET + 3;
    if (payload_length == 0) {
        return IMAGE_VERIFIER_BLOCK_OFFSET + static_cast<uint32_t>(VERIFIER_BLOCK_SIZE) - 1;
    }
    return IMAGE_PAYLOAD_OFFSET + payload_length - 1;
}

// True when every byte of the image lies in the base address's 64 KiB
// segment: (base AND 0xFFFF) + last offset <= 0xFFFF. Only then does the one
// extended linear address record place every data record correctly.
// payload_length must be at most PAYLOAD_BYTES_SIZE.
constexpr bool hex_image_fits_segment(uint32_t base_address, HexImageForm form,
                                      uint32_t payload_length) {
    return (base_address & 0xFFFFu) + hex_image_last_offset(form, payload_length) <= 0xFFFFu;
}
static_assert(hex_image_fits_segment(0xFFF8, HEX_IMAGE_THREE_LINE, 0) &&
              !hex_image_fits_segment(0xFFF9, HEX_IMAGE_THREE_LINE, 0));
static_assert(hex_image_fits_segment(0xFD70, HEX_IMAGE_FIVE_LINE, 0) &&
              !hex_image_fits_segment(0xFD71, HEX_IMAGE_FIVE_LINE, 0));
static_assert(hex_image_fits_segment(0xF9ED, HEX_IMAGE_FIVE_LINE, PAYLOAD_BYTES_MAX) &&
              !hex_image_fits_segment(0xF9EE, HEX_IMAGE_FIVE_LINE, PAYLOAD_BYTES_MAX));
