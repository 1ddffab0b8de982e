// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/platform.h"
#include "support/test_heap.h"

TEST(SecureWipe, ZeroesExactlyTheGivenRange) {
    unsigned char bytes[16];
    std::memset(bytes, 0xEE, sizeof bytes);
    secure_wipe(bytes + 4, 8);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], (i >= 4 && i < 12) ? 0 : 0xEE) << i;
    secure_wipe(nullptr, 10);  // harmless
    secure_wipe(bytes, 0);
    EXPECT_EQ(bytes[0], 0xEE);
}

TEST(SecureRandom, DrawsFromTheSystemSource) {
    // 64 draws of 32 bits from a working source are all distinct with
    // overwhelming probability; a stuck or unfilled source would repeat.
    std::set<uint32_t> seen;
    // 64 draws form 2016 pairs, so a chance repeat among 32-bit values has odds of about one in
    // two million.
    for (int i = 0; i < 64; ++i) {
        uint32_t value = 0;
        ASSERT_EQ(platform_random_u32(&value), 0);
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(SecureRandom, TestSourceReplacesAndFails) {
    {
        ScopedRandomSource source({7, 8});
        uint32_t value = 0;
        ASSERT_EQ(platform_random_u32(&value), 0);
        EXPECT_EQ(value, 7u);
        ASSERT_EQ(platform_random_u32(&value), 0);
        EXPECT_EQ(value, 8u);
    }
    {
        auto source = ScopedRandomSource::failing_after(1);
        uint32_t value = 99;
        ASSERT_EQ(platform_random_u32(&value), 0);
        // Set again because the first draw overwrote it; otherwise the check below could not show
        // that the failed draw left the value alone.
        value = 99;
        EXPECT_EQ(platform_random_u32(&value), -1);
        EXPECT_EQ(value, 99u) << "a failed draw must not write the value";
    }
}

// Bytes from the system source (a 256-byte draw that is one getrandom call
// on Linux) fill exactly the range; from a test source they are its values,
// least significant byte first, as the salt and b were always filled; a
// failure wipes every byte.
TEST(SecureRandom, BytesFillTheRangeAndAFailureWipesThem) {
    uint8_t bytes[258];
    std::memset(bytes, 0xEE, sizeof bytes);
    ASSERT_EQ(platform_random_bytes(bytes + 1, 256), 0);
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(bytes[257], 0xEE);
    std::set<uint8_t> seen(bytes + 1, bytes + 257);
    EXPECT_GT(seen.size(), 64u) << "256 random bytes take far more than 64 values";
    {
        ScopedRandomSource source({0x04030201u, 0x08070605u});
        uint8_t six[7];
        std::memset(six, 0xEE, sizeof six);
        ASSERT_EQ(platform_random_bytes(six, 6), 0);
        const uint8_t want[7] = {1, 2, 3, 4, 5, 6, 0xEE};
        EXPECT_EQ(std::memcmp(six, want, sizeof six), 0);
    }
    {
        auto source = ScopedRandomSource::failing_after(2);
        uint8_t sixteen[16];
        std::memset(sixteen, 0xEE, sizeof sixteen);
        EXPECT_EQ(platform_random_bytes(sixteen, 16), -1);
        for (uint8_t byte : sixteen) EXPECT_EQ(byte, 0) << "a failed draw leaves the bytes wiped";
    }
}

TEST(TestHeap, CountsFailsAndChecksWipes) {
    ScopedTestHeap heap;
    heap.fail_at(2);
    void* a = platform_alloc(8);
    void* b = platform_alloc(8);
    void* c = platform_alloc(8);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The refused second request is counted as an allocation but leaves no live block, hence 3 and
    // 2.
    EXPECT_EQ(heap.allocations(), 3);
    EXPECT_EQ(heap.live_blocks(), 2);
    secure_wipe(a, 8);
    platform_release(a);
    platform_release(c);  // never wiped: 0xA5 filler
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 1);
}
