// SPDX-License-Identifier: MIT
// Differential tests against OpenSSL's libcrypto SHA-512, used as a black-box
// oracle. Messages come from a fixed, printed seed so a failure reproduces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sha512/sha512.h"
#include "sha512_test_support.h"

namespace {

// Feeds both tests: one seeds its generator with this value and the other with SEED + 1, so they
// draw different streams while each stays repeatable.
constexpr uint32_t SEED = 0x5A512u;

std::string oracle_hex(const uint8_t* data, size_t n) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // A full SHA-512 digest is 64 bytes, so any other size counts as a failure too. The empty
    // string then returned matches no 128-digit digest, so the caller's comparisons fail as well.
    if (EVP_Digest(data, n, digest, &size, EVP_sha512(), nullptr) != 1 || size != 64) {
        ADD_FAILURE() << "libcrypto SHA-512 failed";
        return {};
    }
    return to_hex(digest, size);
}

// Random run lengths from 1 to max_run, drawn from rng.
std::vector<size_t> random_runs(std::mt19937& rng, size_t max_run) {
    std::uniform_int_distribution<size_t> pick(1, max_run);
    std::vector<size_t> runs(16);
    // mt19937 yields the same numbers everywhere, but the mapping to a range is left to the
    // standard library, so the same seed may give other runs with another library.
    for (size_t& r : runs) r = pick(rng);
    return runs;
}

TEST(Sha512Oracle, EveryLengthUpTo300InEverySplitFromUnalignedData) {
    RecordProperty("seed", std::to_string(SEED));
    std::mt19937 rng(SEED);
    // The largest start offset is 7, so the longest message ends at byte 307 of 308.
    std::vector<uint8_t> buffer(300 + 8);
    for (size_t n = 0; n <= 300; ++n) {
        // Each length starts at another of the eight offsets of a word, so
        // every alignment of the data meets every block position.
        uint8_t* message = buffer.data() + n % 8;
        for (size_t i = 0; i < n; ++i) message[i] = static_cast<uint8_t>(rng());
        const std::string expected = oracle_hex(message, n);
        SCOPED_TRACE("seed " + std::to_string(SEED) + ", length " + std::to_string(n));

        EXPECT_EQ(sha512_hex_in_runs(message, n), expected) << "one run";
        for (size_t run : {1, 127, 128, 129, 300}) {
            EXPECT_EQ(sha512_hex_in_runs(message, n, {run}), expected) << "runs of " << run;
        }
        // The list meets the block edge from both sides: 1 + 127 fills a block exactly, 128 more
        // is a whole block, and a 300-byte message ends with the 129 run cut to 44.
        EXPECT_EQ(sha512_hex_in_runs(message, n, {1, 127, 128, 129, 300}), expected)
            << "mixed runs";
        for (size_t max_run : {7, 130, 300}) {
            // Sixteen runs of at most 7 bytes cover no more than 112 bytes, so for longer messages
            // the helper starts the list again.
            const std::vector<size_t> runs = random_runs(rng, max_run);
            EXPECT_EQ(sha512_hex_in_runs(message, n, runs), expected)
                << "random runs up to " << max_run;
        }
    }
}

TEST(Sha512Oracle, LongRandomMessagesInRandomRuns) {
    RecordProperty("seed", std::to_string(SEED + 1));
    std::mt19937 rng(SEED + 1);
    // Starts one above the longest length the exhaustive test covers.
    std::uniform_int_distribution<size_t> pick_length(301, 70000);
    for (int k = 0; k < 20; ++k) {
        const size_t n = pick_length(rng);
        std::vector<uint8_t> buffer(n + 1);
        // Odd messages start one byte into the buffer; the extra byte allocated above makes room
        // for that.
        uint8_t* message = buffer.data() + (k & 1);
        for (size_t i = 0; i < n; ++i) message[i] = static_cast<uint8_t>(rng());
        SCOPED_TRACE("seed " + std::to_string(SEED + 1) + ", message " + std::to_string(k) +
                     ", length " + std::to_string(n));
        const std::string expected = oracle_hex(message, n);
        EXPECT_EQ(sha512_hex_in_runs(message, n), expected);
        EXPECT_EQ(sha512_hex_in_runs(message, n, random_runs(rng, 1000)), expected);
    }
}

}  // namespace
