// SPDX-License-Identifier: MIT
// GenStaticHexStr called from the static constructor of a program that links
// the library's objects statically. This file comes first on the link line,
// so its constructor runs before the dynamic initialisers of every library
// object: the call must find the built-in allocator already filled.
#include <cstdio>
#include <cstring>

#include "statichex.h"

namespace {

struct EarlyCall {
    char buffer[4096] = {};
    int32_t result = 0;

    EarlyCall() {
        static const char request[] =
            "00030000\n12345678\n7QXV\n6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\nSGVsbG8=\n";
        std::memcpy(buffer, request, sizeof request);
        result = GenStaticHexStr(buffer, static_cast<int32_t>(sizeof buffer));
    }
};

const EarlyCall early_call;

}  // namespace

int main() {
    // The five-line image of a 5-byte payload: 1220 + 2*5 + 12 characters.
    constexpr int32_t expected_length = 1242;
    if (early_call.result != expected_length ||
        std::strncmp(early_call.buffer, ":020000040003F7\n", 16) != 0) {
        std::fprintf(stderr, "GenStaticHexStr from a static constructor returned %d\n",
                     static_cast<int>(early_call.result));
        return 1;
    }
    return 0;
}
