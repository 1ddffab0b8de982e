// The request text that GenStaticHexStr takes, built from separate values,
// and the one call into the library that turns a request into an image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image_layout.h"

namespace statichex_tool {

// The built-in example: a five-line request with a payload of 17 bytes, so
// that its image shows every field and a payload split over two records.
extern const char EXAMPLE_REQUEST[];

// GenStaticHexStr's buffer: the request in, the image out. 4096 bytes hold
// the largest image (3330 characters and a zero) with room to spare.
constexpr int32_t GEN_BUFFER_SIZE = 4096;

// The largest payload that a request can carry: a payload token holds at
// most 1023 base64 characters, which decode to at most PAYLOAD_BYTES_MAX
// bytes. The largest setup code is the library's SETUP_CODE_MAX.
constexpr size_t PAYLOAD_MAX = PAYLOAD_BYTES_MAX;

// What a result code of GenStaticHexStr means, for a request read from a
// buffer of GEN_BUFFER_SIZE bytes (where every image fits, so that -2 to -8
// report the request, not the room).
const char* gen_result_meaning(int32_t code);

// Calls GenStaticHexStr on a copy of request in a GEN_BUFFER_SIZE buffer.
// Returns the library's result: on success (> 0) *image holds the Intel HEX
// text. A request of GEN_BUFFER_SIZE bytes or more returns -1 unread.
// The buffer is wiped before it is released.
[[nodiscard]] int32_t generate_image(std::string_view request, std::string* image);

// Checks a request as a person wrote it, before the library reads it: the
// library reads the first value of each line and ignores what follows, and
// chooses the form from the count of line ends, so a label-form setup code
// ("123-45-678" reads as 123), a second word, a blank line or a byte order
// mark would give another image than the one meant, or a refusal that does
// not say why. Refused: a byte order mark, a byte that is not ASCII, a zero
// byte or a control character other than tab and the carriage return
// before a line end; a blank line (but for blank lines behind a complete
// five-line request, which the library never reads); other than 3 or 5 lines (fewer than 3 is
// left to the library's own refusal); a line that holds more than its value;
// a sign before a number; a setup code of other than 8 digits; a UUID line
// not in the 8-4-4-4-12 form; a payload that is not one standard base64
// token ("=" for none). Values the library refuses clearly by itself (a
// setup ID of 5 characters, a code above 99999999) are left to it.
// On a refusal returns false with a one-line reason in *problem that names
// the line and what the library would have read; it never repeats the
// digits of a setup code. On success *trivial_code tells whether the setup
// code is one that anyone would try first (is_trivial_setup_code).
[[nodiscard]] bool check_written_request(std::string_view text, std::string* problem,
                                         bool* trivial_code);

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

// The five-line request text of r. A request without a payload carries the
// token "=", which decodes to nothing, so that the image has the verifier
// block but no UUID or payload records. Without a UUID, a fresh random
// (version 4) one is drawn when there is a payload to go with it.
// Returns false only when the random source fails.
[[nodiscard]] bool build_request(const ImageRequest& r, std::string* text);

// Strict readers of single values; each returns false for anything else.
// Base address: 1 to 8 hexadecimal digits, optional 0x prefix.
[[nodiscard]] bool parse_base_address(std::string_view text, uint32_t* out);
// Setup code: 1 to 8 decimal digits (leading zeros allowed), 0 to 99999999.
[[nodiscard]] bool parse_setup_code(std::string_view text, uint32_t* out);
// A setup code as a person writes it: exactly eight digits ("01234567") or
// the form printed on labels ("012-34-567"). Anything else, a shorter digit
// string included (a spreadsheet may have dropped a leading zero), is
// refused with a reason in *error that never repeats the text.
[[nodiscard]] bool parse_setup_code_text(std::string_view text, uint32_t* out, std::string* error);
// The label form of a code: "123-45-678".
std::string format_setup_code(uint32_t code);
// Codes anyone would try first: all eight digits equal, 12345678, 87654321.
bool is_trivial_setup_code(uint32_t code);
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
