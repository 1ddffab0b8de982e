// SPDX-License-Identifier: MIT
// Whole operations under exhausted memory and a failing random source: every
// allocation of a five-line GenStaticHexStr call is failed in turn, until the
// call succeeds. Each failure must be the documented one (-1, the caller's
// buffer untouched, exactly one of the four messages), leak nothing, and
// every block the library gave back must have been all zeros at release.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "statichex.h"
#include "support/test_heap.h"
#include "verifier/verifier.h"

namespace {

const std::set<std::string> kMessages = {
    "Failed to allocate SRP!",
    "Failed to set SRP user name!",
    "Failed to set SRP params!",
    "Failed to set SRP auth password!",
};

// Five lines with a 20-byte payload (bytes 0 to 19), in a 4096-byte buffer
// whose tail is not zero, so that an untouched buffer is told from a
// rewritten one everywhere.
std::vector<char> five_line_request() {
    const std::string text = "8000\n12345678\nAB12\n00112233-4455-6677-8899-"
                             "AABBCCDDEEFF\nAAECAwQFBgcICQoLDA0ODxAREhM=\n";
    std::vector<char> buffer(4096, '\x7E');
    std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
    return buffer;
}

struct Call {
    int32_t result;
    std::vector<char> buffer;
    std::string printed;
};

Call call(std::vector<char> buffer) {
    testing::internal::CaptureStdout();
    const int32_t result = GenStaticHexStr(buffer.data(), static_cast<int32_t>(buffer.size()));
    return {result, std::move(buffer), testing::internal::GetCapturedStdout()};
}

// The salt comes from these draws on every run, so that every successful
// run writes the same text.
ScopedRandomSource fixed_salt() {
    return ScopedRandomSource({0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu});
}

TEST(AllocationFailureTest, FiveLineRequestFailsCleanlyAtEveryAllocation) {
    const std::vector<char> request = five_line_request();
    Call reference;
    long allocations = 0;
    {
        ScopedRandomSource random = fixed_salt();
        ScopedTestHeap heap;
        reference = call(request);
        allocations = heap.allocations();
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
    }
    // 1220 characters without a payload, 2n + 12 per record of n payload bytes.
    ASSERT_EQ(reference.result, 1220 + 2 * 20 + 12 * 2);
    EXPECT_EQ(reference.printed, "");
    ASSERT_GT(allocations, 10);

    std::set<std::string> seen;
    for (long k = 1; k <= allocations + 1; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        ScopedRandomSource random = fixed_salt();
        ScopedTestHeap heap;
        heap.fail_at(k);
        const Call failed = call(request);
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
        if (heap.failed_allocations() == 0) {
            EXPECT_EQ(k, allocations + 1);
            EXPECT_EQ(failed.result, reference.result);
            EXPECT_EQ(failed.buffer, reference.buffer);
            EXPECT_EQ(failed.printed, "");
            break;
        }
        ASSERT_LE(k, allocations);
        EXPECT_EQ(failed.result, -1);
        EXPECT_TRUE(failed.buffer == request) << "the caller's buffer was written";
        EXPECT_EQ(kMessages.count(failed.printed), 1u) << "printed: \"" << failed.printed << "\"";
        seen.insert(failed.printed);
    }
    // Context, identity, group and password each failed at least once.
    EXPECT_EQ(seen, kMessages);
}

TEST(AllocationFailureTest, FailingRandomSourceRefusesWithParamsMessage) {
    const std::vector<char> request = five_line_request();
    for (long good_draws = 0; good_draws < 4; ++good_draws) {
        SCOPED_TRACE("draws before the failure: " + std::to_string(good_draws));
        ScopedRandomSource random = ScopedRandomSource::failing_after(good_draws);
        ScopedTestHeap heap;
        const Call failed = call(request);
        EXPECT_EQ(failed.result, -1);
        EXPECT_TRUE(failed.buffer == request);
        EXPECT_EQ(failed.printed, "Failed to set SRP params!");
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
    }
}

TEST(AllocationFailureTest, ThreeLineRequestAllocatesNothing) {
    std::vector<char> buffer(64, '\0');
    const char text[] = "30000\n12345678\nABCD\n";
    std::memcpy(buffer.data(), text, sizeof text);
    ScopedTestHeap heap;
    heap.fail_at(1);
    const Call done = call(buffer);
    EXPECT_EQ(done.result, 56);
    EXPECT_EQ(heap.allocations(), 0);
    EXPECT_EQ(done.printed, "");
}

// The instrument itself: a block released with a non-zero byte is counted,
// so the zero counts above mean something.
TEST(AllocationFailureTest, TestHeapSeesAnUnwipedRelease) {
    ScopedTestHeap heap;
    auto* block = static_cast<unsigned char*>(platform_alloc(32));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0, 32);
    block[31] = 1;
    platform_release(block);
    block = static_cast<unsigned char*>(platform_alloc(16));
    ASSERT_NE(block, nullptr);
    secure_wipe(block, 16);
    platform_release(block);
    EXPECT_EQ(heap.unwiped_releases(), 1);
    EXPECT_EQ(heap.unwiped_sizes(), std::vector<size_t>{32});
    EXPECT_EQ(heap.live_blocks(), 0);
}

// A message is printed as text, never used as a format: conversions in it
// come out as they stand and read no arguments.
TEST(PrintMessageTest, NeverUsesTheTextAsAFormat) {
    const char* const texts[] = {"100% %s%s%s%n %d %x %%", "%", "", "Failed to allocate SRP!"};
    for (const char* text : texts) {
        testing::internal::CaptureStdout();
        print_message(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), text);
    }
}

}  // namespace
