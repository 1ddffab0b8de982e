// SPDX-License-Identifier: MIT
// Static-data image generation: reading the request text, decoding its base64
// payload, and writing the StaticDataImage as Intel HEX records into the
// caller's buffer. GenStaticHexStr (include/statichex.h) is these steps in a
// row: image_parse_request, then for the five-line form
// image_format_password and make_verifier_block, then hex_write_image.
//
// Nothing here allocates, keeps state between calls or touches shared
// writable data: calls on different buffers may run at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "image/image_layout.h"
#include "statichex.h"
#include "verifier/verifier.h"

// Intel HEX record types; no other type is ever written.
enum HexRecordType : uint8_t {
    HEX_RECORD_DATA = 0x00,
    HEX_RECORD_END_OF_FILE = 0x01,
    HEX_RECORD_EXTENDED_LINEAR_ADDRESS = 0x04,
};

// A record is count, address high, address low, type, data, checksum:
// r = d + 5 bytes, written as ":" then 2r hexadecimal digits and "\n".
constexpr int32_t HEX_RECORD_MAX_DATA = 16;
constexpr int32_t HEX_RECORD_OVERHEAD = 5;
constexpr int32_t HEX_RECORD_MAX_BYTES = HEX_RECORD_MAX_DATA + HEX_RECORD_OVERHEAD;

// Characters of a record with d data bytes: 2(d + 5) + 2.
constexpr int32_t hex_record_chars(int32_t data_bytes) {
    return 2 * (data_bytes + HEX_RECORD_OVERHEAD) + 2;
}

// Characters of text hex_write_image writes for a form and a payload length
// of at most PAYLOAD_BYTES_SIZE; the buffer must be at least one byte longer.
constexpr int32_t hex_image_text_length(HexImageForm form, uint32_t payload_length) {
    int32_t chars = hex_record_chars(2) + hex_record_chars(8) + hex_record_chars(0);
    if (form != HEX_IMAGE_FIVE_LINE) return chars;
    chars += (VERIFIER_BLOCK_SIZE / HEX_RECORD_MAX_DATA) * hex_record_chars(HEX_RECORD_MAX_DATA);
    if (payload_length == 0) return chars;
    const int32_t n = static_cast<int32_t>(payload_length);
    const int32_t records = (n + HEX_RECORD_MAX_DATA - 1) / HEX_RECORD_MAX_DATA;
    // Each payload record of k bytes takes 2k + 12 characters: 2n in all,
    // plus the 12 characters of a record's frame per record.
    return chars + hex_record_chars(16) + hex_record_chars(4) + 2 * n +
           records * hex_record_chars(0);
}
static_assert(VERIFIER_BLOCK_SIZE % HEX_RECORD_MAX_DATA == 0);
static_assert(hex_image_text_length(HEX_IMAGE_THREE_LINE, 0) == 56);
static_assert(hex_image_text_length(HEX_IMAGE_FIVE_LINE, 0) == 1156);
static_assert(hex_image_text_length(HEX_IMAGE_FIVE_LINE, PAYLOAD_BYTES_MAX) == 3330);

// The values one request carries, as image_parse_request reads them. The
// payload text, the payload and the setup code are secrets of the device:
// whoever holds an ImageRequest wipes it with secure_wipe when done.
struct ImageRequest {
    HexImageForm form;
    uint32_t base_address;
    int32_t setup_code;
    char setup_id[SETUP_ID_FIELD_SIZE];         // token, zero, then zeros
    uint8_t instance_uuid[INSTANCE_UUID_SIZE];  // five-line form only
    char payload_text[PAYLOAD_TEXT_SIZE];       // five-line form only
    uint8_t payload[PAYLOAD_BYTES_SIZE];        // first payload_length bytes valid
    uint32_t payload_length;
};

// Entries of base64_decode_table besides the sextet values 0 to 63.
constexpr uint8_t BASE64_SKIP = 64;     // newline: ignored
constexpr uint8_t BASE64_END = 65;      // "=": end of data
constexpr uint8_t BASE64_INVALID = 66;  // every other byte

constexpr std::array<uint8_t, 256> base64_make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (auto& entry : table) entry = BASE64_INVALID;
    for (int i = 0; i < 26; ++i) {
        table[static_cast<size_t>('A' + i)] = static_cast<uint8_t>(i);
        table[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) table[static_cast<size_t>('0' + i)] = static_cast<uint8_t>(52 + i);
    table['+'] = 62;
    table['/'] = 63;
    table['\n'] = BASE64_SKIP;
    table['='] = BASE64_END;
    return table;
}

// The standard base64 alphabet (not the URL-safe one), indexed by a byte's
// unsigned value: 0 to 63 for the alphabet, then BASE64_SKIP, BASE64_END or
// BASE64_INVALID.
inline constexpr std::array<uint8_t, 256> base64_decode_table = base64_make_decode_table();

// Decodes the zero-terminated base64 text into out[0..PAYLOAD_BYTES_SIZE-1]
// and returns the number of bytes written. Newlines are skipped; decoding
// ends at the terminating zero or the first "=" (nothing behind it is
// looked at); no padding is required; a last group of 2 or 3 characters
// gives 1 or 2 bytes, a lone last character is dropped. Returns -1 when the
// text holds a byte whose table entry is BASE64_INVALID, or when the bytes
// would exceed PAYLOAD_BYTES_SIZE (impossible for a text of at most 1023
// characters); out may then be partly written. text and out must not
// overlap.
[[nodiscard]] int32_t base64_decode(const char* text, uint8_t* out);

// The Intel HEX checksum of count bytes: 0 minus their sum, modulo 256, so
// that the bytes and the checksum add up to 0 modulo 256.
[[nodiscard]] uint8_t hex_checksum(const uint8_t* bytes, int32_t count);

// Formats one record of r bytes (count, address high and low, type, data,
// checksum; HEX_RECORD_OVERHEAD <= r <= HEX_RECORD_MAX_BYTES) at *cursor as
// ":", two uppercase hexadecimal digits per byte and "\n": 2r + 2
// characters, no terminating zero. Requires *remaining >= 2r + 3 (one byte
// stays free behind the record); then advances *cursor and reduces
// *remaining by 2r + 2 and returns 0. Otherwise, or for r out of range,
// returns -1 and writes nothing, cursor and remaining unchanged. *remaining
// must be the number of writable bytes from *cursor on.
[[nodiscard]] int32_t hex_write_record(char** cursor, int32_t* remaining, const uint8_t* bytes,
                                       int32_t r);

// Writes the image of one request into buffer[0..length-1] as Intel HEX text
// and returns the number of characters written (hex_image_text_length). The
// sequence: zero all length bytes; the extended linear address record of
// the base address's upper 16 bits; the setup record at offset 0x000
// (setup_code LSB first, then setup_id[0..3]); in the five-line form the
// 400-byte verifier_block in 25 records from 0x100; in the five-line form
// with payload_length > 0 also the 16-byte instance_uuid record at 0x300,
// the payload length record at 0x310 (LSB first) and the payload in records
// of up to 16 bytes from 0x314; last the end-of-file record ":00000001FF".
// Each data record has the address (base + offset) AND 0xFFFF.
//
// When a record does not fit (each needs one spare byte behind it) returns
// the code of that record: -2 extended linear address, -3 setup, -4 a
// verifier block record, -5 instance UUID, -6 payload length, -7 a payload
// record, -8 end of file; the buffer then holds the records before it,
// followed by zeros to its end. Refused before anything is written, with -2:
// a null buffer, length <= 0, payload_length > PAYLOAD_BYTES_SIZE, or an
// image that would leave the base address's 64 KiB segment
// (hex_image_fits_segment). setup_id points to a SETUP_ID_FIELD_SIZE-byte
// field, of which the first 4 bytes are written. verifier_block (400
// bytes), instance_uuid (16) and payload (payload_length) are read only in
// the form that writes them and may be null otherwise. No input may overlap
// the buffer.
[[nodiscard]] int32_t hex_write_image(char* buffer, int32_t length, HexImageForm form,
                                      uint32_t base_address, int32_t setup_code,
                                      const char* setup_id, const uint8_t* verifier_block,
                                      const uint8_t* instance_uuid, const uint8_t* payload,
                                      uint32_t payload_length);

// Reads the request text in buffer[0..length-1] into *request without
// writing the buffer and without reading behind buffer[length-1]. The form
// comes from the newline bytes among all length bytes: fewer than 2 refused,
// 2 or 3 the three-line form, 4 or more the five-line form. Returns 0, or:
//   -1 null buffer, length <= 0, fewer than 2 newline bytes, or no zero byte
//      among the length bytes;
//   -2 line 1: no hexadecimal number, or no newline; also, once every line
//      is read, an image that would leave the base address's 64 KiB segment;
//   -3 line 2: no decimal number that fits 32 bits, no newline, or a setup
//      code outside SETUP_CODE_MIN to SETUP_CODE_MAX;
//   -4 line 3: no token, or one of more than 4 characters; in the five-line
//      form also no newline;
//   -5 line 4: not 16 pairs of hexadecimal digits in the 8-4-4-4-12 form, or
//      no newline;
//   -6 line 5: no token, one of more than 1023 characters, or a byte that is
//      not base64.
// On a refusal *request is partly filled; the caller wipes it either way.
[[nodiscard]] int32_t image_parse_request(const char* buffer, int32_t length,
                                          ImageRequest* request);

// The request parser's reader: a bounded formatted scan of text, with the
// standard formatted-input rules, that never reads text[length] or beyond
// and also stops at the first zero byte (a null text is an empty one).
// Conversions, each optionally preceded by a decimal width, the most
// characters it may read (sign and 0x prefix included):
//   %X  unsigned 32-bit hexadecimal, optional sign and 0x/0X prefix -> uint32_t*
//       (a "0" followed by x or X, both within the width, is always read as
//       the prefix, and at least one hexadecimal digit must follow it within
//       the width: "0x", "0xg" and, for %2X, "0x5" are matching failures;
//       "0g" and, for %1X, "0x" read as 0)
//   %d  signed 32-bit decimal, optional sign                           -> int32_t*
//   %s  a token of non-white-space characters -> char* followed by a size_t
//       destination size; a token that does not fit with its terminating
//       zero is not assigned and ends the scan (nothing is written to the
//       destination then)
//   %%  a literal percent sign, after skipping white space
// Each conversion skips leading white space (blank, \t, \n, \v, \f, \r). A
// white-space character in the format matches any amount of white space,
// none included; any other format character must match the next text
// character exactly. A number ends at the first character that cannot
// continue it, or when its width is used up. Returns the number of values
// assigned, or -1 when the text ends before the first value is assigned. A
// number whose magnitude does not fit its 32-bit destination (%d: -2^31 to
// 2^31 - 1; %X: up to 0xFFFFFFFF, a minus sign negating modulo 2^32) is a
// matching failure: it is not assigned and ends the scan, rather than
// wrapping to another value. An unknown conversion ends the scan likewise.
// Keeps no state: calls on different texts may run at once.
[[nodiscard]] int bounded_scan(const char* text, size_t length, const char* format, ...);

// Formats a setup code from SETUP_CODE_MIN to SETUP_CODE_MAX as the
// 10-character password "DDD-DD-DDD" (the code's eight decimal digits with
// leading zeros) and a zero into out[0..PASSWORD_TEXT_SIZE-1]; returns 0.
// Returns -3 and leaves out unwritten for any other code.
[[nodiscard]] int32_t image_format_password(int32_t setup_code, char* out);
