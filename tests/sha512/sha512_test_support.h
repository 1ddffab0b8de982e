// SPDX-License-Identifier: MIT
// Helpers shared by the SHA-512 tests: hex rendering and hashing a message
// cut into runs of given lengths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sha512/sha512.h"

inline std::string to_hex(const uint8_t* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// Feeds n bytes at data to a fresh context in runs of runs[0], runs[1], ...,
// repeating the run list until the message is used up, and returns the hex
// digest. An empty run list feeds the message in one run.
inline std::string sha512_hex_in_runs(const uint8_t* data, size_t n,
                                      const std::vector<size_t>& runs = {}) {
    Sha512Context context;
    sha512_init(&context);
    size_t done = 0;
    for (size_t i = 0; done < n; ++i) {
        size_t run = runs.empty() ? n - done : std::min(runs[i % runs.size()], n - done);
        sha512_update(&context, data + done, static_cast<int32_t>(run));
        done += run;
    }
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_final(&context, digest);
    return to_hex(digest, sizeof digest);
}
