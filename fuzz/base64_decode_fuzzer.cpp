// SPDX-License-Identifier: MIT
// base64_decode on arbitrary text, against a straightforward decoder of the
// same rules: the standard alphabet, newlines skipped, the end at the first
// "=" or the terminating zero, a last group of 2 or 3 characters giving 1 or
// 2 bytes, a lone last character dropped, and failure (-1) on any other
// byte before the end or when more than 1024 bytes would result. The text
// and the 1024-byte output area are exact-size heap blocks.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "image/image.h"

namespace {

int sextet(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Returns the decoded bytes, or false when the text is refused.
bool reference_decode(const uint8_t* text, std::vector<uint8_t>* out) {
    std::vector<int> group;
    for (const uint8_t* p = text; *p != 0 && *p != '='; ++p) {
        if (*p == '\n') continue;
        const int v = sextet(*p);
        if (v < 0) return false;
        group.push_back(v);
        if (group.size() == 4) {
            const uint32_t a =
                static_cast<uint32_t>(group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3]);
            out->push_back(static_cast<uint8_t>(a >> 16));
            out->push_back(static_cast<uint8_t>(a >> 8));
            out->push_back(static_cast<uint8_t>(a));
            group.clear();
            if (out->size() > PAYLOAD_BYTES_SIZE) return false;
        }
    }
    if (group.size() >= 2) out->push_back(static_cast<uint8_t>(group[0] << 2 | group[1] >> 4));
    if (group.size() == 3)
        out->push_back(static_cast<uint8_t>((group[1] & 15) << 4 | group[2] >> 2));
    return out->size() <= PAYLOAD_BYTES_SIZE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> text(new uint8_t[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = 0;
    std::unique_ptr<uint8_t[]> out(new uint8_t[PAYLOAD_BYTES_SIZE]);
    std::memset(out.get(), 0xA5, PAYLOAD_BYTES_SIZE);

    std::vector<uint8_t> expected;
    const bool accepted = reference_decode(text.get(), &expected);
    const int32_t result = base64_decode(reinterpret_cast<const char*>(text.get()), out.get());
    if (!accepted) {
        FUZZ_CHECK(result == -1);
        return 0;
    }
    FUZZ_CHECK(result == static_cast<int32_t>(expected.size()));
    FUZZ_CHECK(expected.empty() || std::memcmp(out.get(), expected.data(), expected.size()) == 0);
    for (size_t i = expected.size(); i < PAYLOAD_BYTES_SIZE; ++i) FUZZ_CHECK(out[i] == 0xA5);
    return 0;
}
