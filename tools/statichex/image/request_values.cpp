// SPDX-License-Identifier: MIT
#include "statichex/image/request_values.h"

#include <cstring>
#include <span>

#include "image/image.h"
#include "platform/platform.h"
#include "statichex/common/random_bytes.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"

namespace statichex_tool {

// Runs for each copy of a request, so a copy clears its own code when it goes out of scope.
ImageRequest::~ImageRequest() { secure_wipe(&setup_code, sizeof setup_code); }

// The group sizes add up to 16 bytes, which gives 32 uppercase digits and 4 hyphens, the 36
// characters that parse_uuid asks for.
std::string format_uuid(const std::array<uint8_t, 16>& u) {
    // Groups of 4, 2, 2, 2 and 6 bytes, joined by '-'.
    constexpr size_t GROUPS[] = {4, 2, 2, 2, 6};
    std::string text;
    size_t offset = 0;
    for (const size_t size : GROUPS) {
        if (offset != 0) text.push_back('-');
        text += hex_upper(std::span<const uint8_t>(u).subspan(offset, size));
        offset += size;
    }
    return text;
}

bool fits_segment(const ImageRequest& r) {
    // Asks for the five-line form even without a payload, because build_request writes no other.
    return hex_image_fits_segment(r.base, HEX_IMAGE_FIVE_LINE,
                                  static_cast<uint32_t>(r.payload.size()));
}

bool build_request(const ImageRequest& r, std::string* text) {
    std::array<uint8_t, 16> uuid{};
    if (r.uuid) {
        uuid = *r.uuid;
    } else if (!r.payload.empty()) {
        if (!random_bytes(uuid)) return false;
        uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0F) | 0x40);  // version 4
        uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);  // RFC 4122 variant
    }
    // Sized before the code goes in: a growing text would release copies of
    // it unwiped. (std::to_string of a code fits the string's own buffer.)
    const std::string payload = r.payload.empty() ? "=" : base64_encode(r.payload, false);
    wipe_string(text);
    text->reserve(9 + 9 + r.setup_id.size() + 1 + 37 + payload.size() + 1);
    std::string code = std::to_string(r.setup_code);
    text->append(hex_fixed(r.base, 8)).append("\n").append(code).append("\n");
    wipe_string(&code);
    text->append(r.setup_id).append("\n");
    text->append(format_uuid(uuid)).append("\n");
    text->append(payload).append("\n");
    return true;
}

namespace {
// A character's index is its 6-bit value; base64_value computes the reverse.
constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' has no value here, so padding that the decoder has not stripped is refused like any foreign
// character.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

bool parse_base_address(std::string_view text, uint32_t* out) {
    // A bare "0x" keeps its prefix and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Counted after the prefix is gone; eight digits of four bits fill the 32-bit value exactly.
    if (text.empty() || text.size() > 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        const int d = hex_digit_value(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<uint32_t>(d);
    }
    *out = value;
    return true;
}

std::string format_base_address(uint32_t address) {
    // Highest byte first, so that the digits read as the number does: 0x8000000 gives
    // "0x08000000".
    const uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    std::string text = "0x";
    text += hex_upper(bytes);
    return text;
}

std::string payload_too_large_text(size_t payload_size) {
    return concat("the payload has ", payload_size, " bytes; at most ", PAYLOAD_MAX, " fit");
}

std::string segment_crossing_text(uint32_t base) {
    return concat("the image would cross a 64 KiB boundary from base address ",
                  composed(format_base_address(base)));
}

bool valid_setup_id(std::string_view text) {
    if (text.empty() || text.size() > 4) return false;
    for (char c : text) {
        if (c < 0x21 || c > 0x7E) return false;
    }
    return true;
}

bool parse_uuid(std::string_view text, std::array<uint8_t, 16>* out) {
    // The fixed length also keeps text[i + 1] in range: the groups between the hyphens have even
    // lengths, so digits are always taken in whole pairs.
    if (text.size() != 36) return false;
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return byte == 16;
}

bool base64_decode_strict(std::string_view text, std::vector<uint8_t>* out) {
    size_t end = text.size();
    size_t padding = 0;
    // Takes off two '=' at most; a third stays in the text and fails as a character without a
    // value.
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // Padding must complete a group of four: "QQ==" passes, "QQ=" does not, and "QQ" passes as
    // unpadded.
    if (padding > 0 && text.size() % 4 != 0) return false;
    // One character left over carries only 6 bits, too few for a byte.
    if (end % 4 == 1) return false;
    out->clear();
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int v = base64_value(text[i]);
        if (v < 0) return false;
        // For "QUI", the values 16 and 20 make 12 bits, of which the top 8 are 0x41; 4 bits
        // remain, and the 6 of 'I' complete 0x42. The mask keeps the shift from overflowing, and
        // the cast below drops bits already written.
        acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return true;
}

std::string base64_encode(const std::vector<uint8_t>& bytes, bool pad) {
    std::string text;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t a = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            text.push_back(BASE64_ALPHABET[a >> shift & 63]);
    }
    const size_t rest = bytes.size() - i;
    // One byte is filled up with zero bits to two characters: 0x41 gives "QQ". Two bytes give
    // three: 0x41 0x42 becomes "QUI".
    if (rest == 1) {
        const uint32_t a = uint32_t{bytes[i]} << 16;
        text.push_back(BASE64_ALPHABET[a >> 18 & 63]);
        text.push_back(BASE64_ALPHABET[a >> 12 & 63]);
        if (pad) text.append("==");
    } else if (rest == 2) {
        const uint32_t a = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
        text.push_back(BASE64_ALPHABET[a >> 18 & 63]);
        text.push_back(BASE64_ALPHABET[a >> 12 & 63]);
        text.push_back(BASE64_ALPHABET[a >> 6 & 63]);
        if (pad) text.push_back('=');
    }
    return text;
}

}  // namespace statichex_tool
