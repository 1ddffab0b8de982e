// SPDX-License-Identifier: MIT
// SHA-512 split invariance: the digest of a message does not depend on how it
// is cut into sha512_update runs, on empty or negative-length runs in
// between, or on copying the context part-way; and it equals libcrypto's.
//
// Input: a count c (first byte, mod 8), then c cut positions of two bytes
// each, then the message.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "sha512/sha512.h"

namespace {

void digest_in_runs(const uint8_t* message, size_t size, const std::vector<size_t>& cuts,
                    uint8_t* out) {
    Sha512Context context;
    std::memset(&context, 0x5C, sizeof context);
    sha512_init(&context);
    size_t done = 0;
    for (size_t cut : cuts) {
        sha512_update(&context, message + done, static_cast<int32_t>(cut - done));
        sha512_update(&context, nullptr, 0);
        sha512_update(&context, message, -1);
        done = cut;
    }
    sha512_update(&context, message + done, static_cast<int32_t>(size - done));
    sha512_final(&context, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t cut_count = data[0] % 8;
    if (size < 1 + 2 * cut_count) return 0;
    const uint8_t* message = data + 1 + 2 * cut_count;
    const size_t length = size - 1 - 2 * cut_count;
    std::vector<size_t> cuts;
    for (size_t i = 0; i < cut_count; ++i) {
        const size_t raw = static_cast<size_t>(data[1 + 2 * i]) << 8 | data[2 + 2 * i];
        cuts.push_back(raw % (length + 1));
    }
    std::sort(cuts.begin(), cuts.end());

    uint8_t expected[SHA512_DIGEST_SIZE];
    SHA512(message, length, expected);

    uint8_t digest[SHA512_DIGEST_SIZE];
    digest_in_runs(message, length, {}, digest);
    FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
    digest_in_runs(message, length, cuts, digest);
    FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);

    if (length <= 4096) {
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < length; ++i) every_byte.push_back(i);
        digest_in_runs(message, length, every_byte, digest);
        FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
    }

    // A copy of the context taken at the first cut finishes to the same digest
    // as the original, and the original is unaffected by the copy's work.
    const size_t split = cuts.empty() ? length / 2 : cuts.front();
    Sha512Context first;
    sha512_init(&first);
    sha512_update(&first, message, static_cast<int32_t>(split));
    Sha512Context second = first;
    sha512_update(&second, message + split, static_cast<int32_t>(length - split));
    sha512_final(&second, digest);
    FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
    sha512_update(&first, message + split, static_cast<int32_t>(length - split));
    sha512_final(&first, digest);
    FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);

    // A finished context started again gives the same digest again.
    sha512_init(&first);
    sha512_update(&first, message, static_cast<int32_t>(length));
    sha512_final(&first, digest);
    FUZZ_CHECK(std::memcmp(digest, expected, sizeof digest) == 0);
    return 0;
}
