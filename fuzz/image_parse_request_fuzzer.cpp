// SPDX-License-Identifier: MIT
// The request reader behind GenStaticHexStr, on arbitrary bytes in an
// exact-size heap block. It costs no verifier computation, so it runs many
// times faster than the gen_static_hex_str target and reaches deeper into
// the line scans. Checked on every input: the buffer is not written; the
// result is 0 or a refusal code of the form the newline count selects; a
// success holds only values a request can give (setup code range, setup ID
// token, payload length and bytes as base64_decode gives them, the image
// inside its 64 KiB segment); and for three-line requests GenStaticHexStr
// agrees, writing exactly the values read.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "image/image.h"
#include "image_contract.h"
#include "platform/platform.h"
#include "statichex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x7FFFFFFF) return 0;
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    if (size > 0) std::memcpy(buffer.get(), data, size);
    ImageRequest request;
    std::memset(&request, 0xA5, sizeof request);
    const int32_t result = image_parse_request(buffer.get(), static_cast<int32_t>(size), &request);
    FUZZ_CHECK(size == 0 || std::memcmp(buffer.get(), data, size) == 0);

    const int form = image_contract::form_of(data, size);
    const bool has_zero = size > 0 && std::memchr(data, 0, size) != nullptr;
    if (form == 0 || !has_zero) {
        FUZZ_CHECK(result == -1);
        return 0;
    }
    FUZZ_CHECK(result <= 0 && result >= (form == 3 ? -4 : -6) && result != -1);
    if (result != 0) return 0;

    FUZZ_CHECK(request.form == (form == 3 ? HEX_IMAGE_THREE_LINE : HEX_IMAGE_FIVE_LINE));
    FUZZ_CHECK(request.setup_code >= SETUP_CODE_MIN && request.setup_code <= SETUP_CODE_MAX);
    const size_t id_length = strnlen(request.setup_id, SETUP_ID_FIELD_SIZE);
    FUZZ_CHECK(id_length >= 1 && id_length <= 4);
    for (size_t i = 0; i < SETUP_ID_FIELD_SIZE; ++i) {
        const auto c = static_cast<uint8_t>(request.setup_id[i]);
        FUZZ_CHECK(i < id_length ? !image_contract::is_scan_space(c) : c == 0);
    }
    FUZZ_CHECK(
        hex_image_fits_segment(request.base_address, request.form,
                               request.form == HEX_IMAGE_FIVE_LINE ? request.payload_length : 0));

    if (request.form == HEX_IMAGE_FIVE_LINE) {
        const size_t text_length = strnlen(request.payload_text, PAYLOAD_TEXT_SIZE);
        FUZZ_CHECK(text_length >= 1 && text_length < PAYLOAD_TEXT_SIZE);
        for (size_t i = 0; i < text_length; ++i) {
            FUZZ_CHECK(
                !image_contract::is_scan_space(static_cast<uint8_t>(request.payload_text[i])));
        }
        uint8_t decoded[PAYLOAD_BYTES_SIZE];
        const int32_t n = base64_decode(request.payload_text, decoded);
        FUZZ_CHECK(n >= 0 && static_cast<uint32_t>(n) == request.payload_length);
        FUZZ_CHECK(request.payload_length <= PAYLOAD_BYTES_MAX);
        FUZZ_CHECK(n == 0 || std::memcmp(decoded, request.payload, request.payload_length) == 0);
        secure_wipe(&request, sizeof request);
        return 0;
    }

    // Three lines: the whole call writes the values just read.
    const int32_t written = GenStaticHexStr(buffer.get(), static_cast<int32_t>(size));
    std::string why;
    FUZZ_CHECK_MSG(image_contract::check_call(data, reinterpret_cast<const uint8_t*>(buffer.get()),
                                              size, written, &why),
                   why.c_str());
    if (written != 56) {
        FUZZ_CHECK(written < -1);
        return 0;
    }
    std::vector<image_contract::Record> records;
    FUZZ_CHECK(image_contract::parse_records(buffer.get(), 56, &records, &why));
    const std::vector<uint8_t> upper = {static_cast<uint8_t>(request.base_address >> 24),
                                        static_cast<uint8_t>(request.base_address >> 16)};
    FUZZ_CHECK(records[0].data == upper);
    FUZZ_CHECK(records[1].address == (request.base_address & 0xFFFF));
    const auto code = static_cast<uint32_t>(request.setup_code);
    const std::vector<uint8_t> setup = {static_cast<uint8_t>(code),
                                        static_cast<uint8_t>(code >> 8),
                                        static_cast<uint8_t>(code >> 16),
                                        static_cast<uint8_t>(code >> 24),
                                        static_cast<uint8_t>(request.setup_id[0]),
                                        static_cast<uint8_t>(request.setup_id[1]),
                                        static_cast<uint8_t>(request.setup_id[2]),
                                        static_cast<uint8_t>(request.setup_id[3])};
    FUZZ_CHECK(records[1].data == setup);
    return 0;
}
