// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "srp/srp_oracle.h"
#include "support/test_heap.h"
#include "verifier/verifier.h"

namespace {

using oracle::Bytes;
using oracle::Mpz;

// Fixed, and recorded as a test property, so that a failing random code can be drawn again.
constexpr uint64_t SEED = 20240611;

const Bytes IDENTITY = oracle::bytes_of("Pair-Setup");

// Pads each group with zeros, so that 100000 gives "001-00-000" and 999 gives "000-00-999".
std::string password_of(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "%03u-%02u-%03u", code / 100000, code / 1000 % 100,
                  code % 1000);
    return text;
}

// The 0xEE fill exposes bytes that were never written, above all leading zeros of the verifier. A
// failing call is reported but the block is still returned.
Bytes block_for(const std::string& password) {
    Bytes out(VERIFIER_BLOCK_SIZE, 0xEE);
    EXPECT_EQ(make_verifier_block(password.c_str(), out.data()), 0);
    return out;
}

// Bytes 16 to 399 recomputed from the salt in bytes 0 to 15.
void expect_independent_verifier(const Bytes& block, const std::string& password) {
    const Bytes salt(block.begin(), block.begin() + VERIFIER_SALT_SIZE);
    const Bytes v = oracle::verifier(salt, IDENTITY, oracle::bytes_of(password)).padded(384);
    EXPECT_EQ(Bytes(block.begin() + VERIFIER_SALT_SIZE, block.end()), v) << password;
}

TEST(VerifierBlockOracleTest, VerifierMatchesGmpAndLibcrypto) {
    RecordProperty("seed", std::to_string(SEED));
    std::mt19937 rng(SEED);
    // Both ends of the range, and codes whose groups need zero padding.
    std::vector<uint32_t> codes = {0, 99999999, 12345678, 100000, 999};
    for (int i = 0; i < 4; ++i) codes.push_back(rng() % 100000000);
    for (uint32_t code : codes) {
        const std::string password = password_of(code);
        ASSERT_EQ(password.size(), 10u);
        expect_independent_verifier(block_for(password), password);
    }
}

TEST(VerifierBlockOracleTest, TwoCallsDrawDifferentSalts) {
    const Bytes first = block_for("000-00-000");
    const Bytes second = block_for("000-00-000");
    EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
    // The password is the same in both calls, so only the salt can make the verifiers differ.
    EXPECT_NE(Bytes(first.begin() + 16, first.end()), Bytes(second.begin() + 16, second.end()));
    expect_independent_verifier(first, "000-00-000");
    expect_independent_verifier(second, "000-00-000");
}

TEST(VerifierBlockOracleTest, VerifierWithLeadingZeroBytesIsStillWrittenIn384Bytes) {
    // About one salt in 256 gives a verifier below 2^3064; search the draws.
    const std::string password = "999-99-999";
    // Four 32-bit words make up the 16 salt bytes; the search varies only the last one.
    std::vector<uint32_t> draws = {1, 2, 3, 0};
    for (;; ++draws[3]) {
        ASSERT_LT(draws[3], 100000u);
        Bytes salt;
        for (uint32_t d : draws) {
            // Low byte first, the order in which the drawn words must land in the block's salt for
            // the search to predict it.
            for (int j = 0; j < 4; ++j) salt.push_back(static_cast<uint8_t>(d >> (8 * j)));
        }
        // Without padding, fewer than 384 bytes means that the padded form starts with at least
        // one zero byte.
        if (oracle::verifier(salt, IDENTITY, oracle::bytes_of(password)).bytes().size() < 384)
            break;
    }
    // Replays the words just found, so that make_verifier_block draws the salt with the short
    // verifier.
    ScopedRandomSource random(draws);
    const Bytes block = block_for(password);
    EXPECT_EQ(block[16], 0);
    expect_independent_verifier(block, password);
}

}  // namespace
