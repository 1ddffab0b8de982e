// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "platform/platform.h"

namespace {

// The request as read: never beyond buffer[length-1], and never beyond the
// first zero byte, which image_parse_request has made sure exists.
struct RequestText {
    const char* buffer;
    size_t length;
};

// Index of the first newline at or after start, searching no further than
// the first zero byte. False when the text ends first.
bool find_line_end(const RequestText& text, size_t start, size_t* end) {
    for (size_t i = start; i < text.length && text.buffer[i] != '\0'; ++i) {
        if (text.buffer[i] == '\n') {
            *end = i;
            return true;
        }
    }
    return false;
}

// Moves *line to the start of the next line; false when *line has no newline.
bool next_line(const RequestText& text, size_t* line) {
    size_t end = 0;
    if (!find_line_end(text, *line, &end)) return false;
    *line = end + 1;
    return true;
}

// The newline and zero bytes among buffer[0 .. length), counted in runs of
// at most 255 bytes in one-byte counters: the inner loop has no branch and
// no carried dependence but the counters', so the compiler turns it into
// byte-wise vector compares (16 or 32 bytes a step), where a count in a
// size_t per byte costs about eleven instructions a byte.
void count_newlines_and_zeros(const char* buffer, size_t length, size_t* newlines, size_t* zeros) {
    constexpr size_t kRun = 255;
    for (size_t start = 0; start < length; start += kRun) {
        const size_t end = length - start < kRun ? length : start + kRun;
        uint8_t run_newlines = 0;
        uint8_t run_zeros = 0;
        for (size_t i = start; i < end; ++i) {
            run_newlines = static_cast<uint8_t>(run_newlines + (buffer[i] == '\n'));
            run_zeros = static_cast<uint8_t>(run_zeros + (buffer[i] == '\0'));
        }
        *newlines += run_newlines;
        *zeros += run_zeros;
    }
}

constexpr const char* UUID_FORMAT =
    "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X\n";

}  // namespace

int32_t image_parse_request(const char* buffer, int32_t length, ImageRequest* request) {
    if (buffer == nullptr || length <= 0) return STATICHEX_REFUSED;
    const RequestText text{buffer, static_cast<size_t>(length)};

    // The form counts newline bytes over all length bytes, behind the text's
    // terminating zero too. Without a zero byte among them the request has
    // no end, and is refused before any line is read.
    size_t newlines = 0;
    size_t zeros = 0;
    count_newlines_and_zeros(buffer, text.length, &newlines, &zeros);
    if (newlines < 2 || zeros == 0) return STATICHEX_REFUSED;
    request->form = newlines >= 4 ? HEX_IMAGE_FIVE_LINE : HEX_IMAGE_THREE_LINE;

    // Each scan starts at its line's first byte but, skipping white space,
    // may read further lines; the line bookkeeping follows the newlines.
    size_t line = 0;
    if (bounded_scan(buffer + line, text.length - line, "%X\n", &request->base_address) != 1 ||
        !next_line(text, &line)) {
        return STATICHEX_BASE_ADDRESS;
    }

    if (bounded_scan(buffer + line, text.length - line, "%d\n", &request->setup_code) != 1 ||
        !next_line(text, &line)) {
        return STATICHEX_SETUP_CODE;
    }
    // Outside this range the password would not be 10 characters.
    if (request->setup_code < SETUP_CODE_MIN || request->setup_code > SETUP_CODE_MAX)
        return STATICHEX_SETUP_CODE;

    std::memset(request->setup_id, 0, sizeof request->setup_id);
    if (bounded_scan(buffer + line, text.length - line, "%s\n", request->setup_id,
                     sizeof request->setup_id) != 1) {
        return STATICHEX_SETUP_ID;
    }

    request->payload_length = 0;
    if (request->form == HEX_IMAGE_THREE_LINE) {
        return hex_image_fits_segment(request->base_address, request->form, 0)
                   ? 0
                   : STATICHEX_BASE_ADDRESS;
    }
    if (!next_line(text, &line)) return STATICHEX_SETUP_ID;

    uint32_t pairs[INSTANCE_UUID_SIZE] = {};
    if (bounded_scan(buffer + line, text.length - line, UUID_FORMAT, &pairs[0], &pairs[1],
                     &pairs[2], &pairs[3], &pairs[4], &pairs[5], &pairs[6], &pairs[7], &pairs[8],
                     &pairs[9], &pairs[10], &pairs[11], &pairs[12], &pairs[13], &pairs[14],
                     &pairs[15]) != static_cast<int>(INSTANCE_UUID_SIZE) ||
        !next_line(text, &line)) {
        return STATICHEX_INSTANCE_UUID;
    }
    // The last pair of the text is byte 0.
    for (size_t j = 0; j < INSTANCE_UUID_SIZE; ++j) {
        request->instance_uuid[j] = static_cast<uint8_t>(pairs[INSTANCE_UUID_SIZE - 1 - j]);
    }

    std::memset(request->payload_text, 0, sizeof request->payload_text);
    if (bounded_scan(buffer + line, text.length - line, "%s\n", request->payload_text,
                     sizeof request->payload_text) != 1) {
        return STATICHEX_PAYLOAD;
    }
    const int32_t decoded = base64_decode(request->payload_text, request->payload);
    if (decoded < 0) return STATICHEX_PAYLOAD;
    request->payload_length = static_cast<uint32_t>(decoded);

    return hex_image_fits_segment(request->base_address, request->form, request->payload_length)
               ? 0
               : STATICHEX_BASE_ADDRESS;
}

int32_t image_format_password(int32_t setup_code, char* out) {
    if (setup_code < SETUP_CODE_MIN || setup_code > SETUP_CODE_MAX) return STATICHEX_SETUP_CODE;
    const uint32_t code = static_cast<uint32_t>(setup_code);
    // Each part is below 1000, so "%03d" prints exactly 3 digits, "%02d" 2.
    char text[PASSWORD_TEXT_SIZE + 1];
    const int written =
        std::snprintf(text, sizeof text, "%03d-%02d-%03d", static_cast<int>(code / 100000u),
                      static_cast<int>(code / 1000u % 100u), static_cast<int>(code % 1000u));
    const bool ok = written == static_cast<int>(PASSWORD_TEXT_SIZE - 1);
    if (ok) std::memcpy(out, text, PASSWORD_TEXT_SIZE);
    secure_wipe(text, sizeof text);
    return ok ? 0 : STATICHEX_SETUP_CODE;
}
