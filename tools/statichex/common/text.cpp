// SPDX-License-Identifier: MIT
#include "statichex/common/text.h"

#include <algorithm>

namespace statichex_tool {

std::string hex_upper(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

std::string hex_fixed(uint32_t value, int digits, bool upper) {
    const char* const alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The count stops at 8, so the shift below is at most 28 bits; shifting a 32-bit value by 32
    // would be undefined.
    int width = 1;  // the value's own digits, without leading zeros
    while (width < 8 && value >> 4 * width != 0) ++width;
    // digits pads but never cuts: 0x1A2B with digits 2 still gives "1A2B", and 0xA with digits 4
    // gives "000A".
    std::string text(static_cast<size_t>(std::max(width, digits)), '0');
    // Fills from the right, lowest digit first. A value of 0 skips the loop and keeps the zeros
    // already there.
    for (size_t i = text.size(); value != 0; value >>= 4) text[--i] = alphabet[value & 0xF];
    return text;
}

std::string decimal_fixed(size_t value, int digits) {
    std::string text = std::to_string(value);
    // Compared as int, so a negative digits means no padding instead of turning into a huge
    // unsigned count.
    if (static_cast<int>(text.size()) < digits) {
        text.insert(0, static_cast<size_t>(digits) - text.size(), '0');
    }
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out) {
    // An odd count leaves *out untouched, whereas a bad character further on leaves the bytes
    // decoded before it, so use *out only after true.
    if (text.size() % 2 != 0) return false;
    out->clear();
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

namespace {
// The length of the well-formed UTF-8 sequence at text[i] (overlong forms,
// surrogates and code points above U+10FFFF are not), or 0.
size_t utf8_sequence_length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t point = 0;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
    // bytes, so none of them counts as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = point << 6 | (byte(i + k) & 0x3Fu);
    }
    // Indexed by length, the smallest code point that needs that many bytes: E0 80 80 decodes to
    // 0, below least[3] = 0x800, and is refused as overlong.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}
}  // namespace

bool is_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else if (const size_t n = utf8_sequence_length(text, i); n > 0) {
            i += n;
        } else {
            return false;
        }
    }
    return true;
}

namespace {}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (const size_t n = c >= 0x80 ? utf8_sequence_length(text, i) : 0; n > 0) {
            out.append(text, i, n);  // JSON text is UTF-8: a name outside ASCII stays readable
            // The loop's own ++i makes the last step, hence n - 1.
            i += n - 1;
        } else {
            out += "\\u";
            out += hex_fixed(c, 4);
        }
    }
    return out + "\"";
}

}  // namespace statichex_tool
