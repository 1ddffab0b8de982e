// SPDX-License-Identifier: MIT
#include "image/image.h"

int32_t base64_decode(const char* text, uint8_t* out) {
    // a holds at most 4 sextets (24 bits) before each flush, so the shifts
    // below never lose a bit of the current group.
    uint32_t a = 0;
    int k = 0;
    size_t n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const uint8_t v = base64_decode_table[static_cast<unsigned char>(*p)];
        if (v == BASE64_SKIP) continue;
        if (v == BASE64_END) break;
        if (v == BASE64_INVALID) return -1;
        a = (a << 6) | v;
        if (++k == 4) {
            n += 3;
            if (n > PAYLOAD_BYTES_SIZE) return -1;
            out[n - 3] = static_cast<uint8_t>(a >> 16);
            out[n - 2] = static_cast<uint8_t>(a >> 8);
            out[n - 1] = static_cast<uint8_t>(a);
            a = 0;
            k = 0;
        }
    }
    // A partial group of 3 sextets holds 18 bits of which the top 16 are two
    // bytes; 2 sextets hold 12 bits, the top 8 one byte. A lone sextet has
    // fewer than 8 bits and is dropped.
    if (k == 3) {
        n += 2;
        if (n > PAYLOAD_BYTES_SIZE) return -1;
        out[n - 2] = static_cast<uint8_t>(a >> 10);
        out[n - 1] = static_cast<uint8_t>(a >> 2);
    } else if (k == 2) {
        n += 1;
        if (n > PAYLOAD_BYTES_SIZE) return -1;
        out[n - 1] = static_cast<uint8_t>(a >> 4);
    }
    return static_cast<int32_t>(n);
}
