// SPDX-License-Identifier: MIT
// The time of one GenStaticHexStr call on a five-line request through the
// shipped library, as a programming tool loads it: libstatichex.so, or
// statichex.dll under Wine. The median of 7 rounds (of 200 calls, or the
// count given). Run it for the Linux build and for each Windows build on
// one machine to compare the three (docs/performance.md).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "statichex.h"

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 200;
    if (calls <= 0) {
        std::fprintf(stderr, "usage: %s [CALLS]\n", argv[0]);
        return 2;
    }
    static const char request[] =
        "00030000\n12345678\nABCD\n00112233-4455-6677-8899-AABBCCDDEEFF\nQUJDREVGR0g=\n";
    static char buffer[4096];
    std::vector<double> rounds;
    for (int r = 0; r < 7; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            std::memcpy(buffer, request, sizeof request);
            if (GenStaticHexStr(buffer, static_cast<int32_t>(sizeof buffer)) <= 0) {
                std::fprintf(stderr, "%s: GenStaticHexStr failed\n", argv[0]);
                return 1;
            }
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        rounds.push_back(spent.count() / calls * 1e6);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("GenStaticHexStr, five-line request: %.1f us per call (median of 7 rounds of %d; "
                "fastest %.1f us)\n",
                rounds[3], calls, rounds[0]);
    return 0;
}
