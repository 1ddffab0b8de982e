// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/test_heap.h"
#include "verifier/verifier.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* PASSWORD = "123-45-678";
// The allocation test compares these with the whole captured output, so a trailing newline or a
// second message in one call would not match.
const std::set<std::string> MESSAGES = {
    "Failed to allocate SRP!",
    "Failed to set SRP user name!",
    "Failed to set SRP params!",
    "Failed to set SRP auth password!",
};

// One call with standard output captured.
struct Outcome {
    int32_t rc;
    std::string printed;
    Bytes out;
};

// Works on a copy of initial, which must hold VERIFIER_BLOCK_SIZE bytes because the callee gets
// only a pointer. The capture has to end before the next one starts, as gtest allows one stdout
// capture at a time.
Outcome run(const Bytes& initial) {
    Outcome outcome{0, {}, initial};
    testing::internal::CaptureStdout();
    outcome.rc = make_verifier_block(PASSWORD, outcome.out.data());
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
}

// Gives neighbouring bytes different values (0x3C, 0x3D, 0x3E, ...), so a stray write or a cleared
// buffer shows up in a comparison.
Bytes pattern() {
    Bytes b(VERIFIER_BLOCK_SIZE);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x3C ^ i);
    return b;
}

TEST(VerifierBlockTest, SaltTakesFourDrawsLeastSignificantByteFirst) {
    // The first draw, 0x03020100, must land as bytes 00 01 02 03, so salt byte i equals i. The
    // fifth value is a spare that a surplus draw would use up.
    ScopedRandomSource random({0x03020100u, 0x07060504u, 0x0B0A0908u, 0x0F0E0D0Cu, 0xDEADBEEFu});
    const Outcome outcome = run(pattern());
    ASSERT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(random.draws(), 4);
    for (int i = 0; i < VERIFIER_SALT_SIZE; ++i) EXPECT_EQ(outcome.out[static_cast<size_t>(i)], i);
}

TEST(VerifierBlockTest, SuccessPrintsNothingAndReleasesEverythingWiped) {
    ScopedTestHeap heap;
    const Outcome outcome = run(pattern());
    ASSERT_EQ(outcome.rc, 0);
    EXPECT_EQ(outcome.printed, "");
    // Shows that the heap really sees the allocations; without it the two zero checks below could
    // pass with nothing tracked.
    EXPECT_GT(heap.allocations(), 5);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST(VerifierBlockTest, EveryAllocationFailurePrintsOneMessageAndLeavesOutputAlone) {
    ScopedTestHeap heap;
    std::set<std::string> seen;
    // Fails the k-th allocation in turn. Once k exceeds the number the call makes, nothing fails,
    // and that successful run ends the loop.
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        heap.reset_counts();
        heap.fail_at(k);
        const Outcome outcome = run(pattern());
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
        if (heap.failed_allocations() == 0) {
            EXPECT_EQ(outcome.rc, 0);
            EXPECT_EQ(outcome.printed, "");
            break;
        }
        EXPECT_EQ(outcome.rc, -1);
        EXPECT_EQ(MESSAGES.count(outcome.printed), 1u) << outcome.printed;
        EXPECT_EQ(outcome.out, pattern());
        seen.insert(outcome.printed);
    }
    // Equality also demands that each listed message was reached by some k.
    EXPECT_EQ(seen, MESSAGES);
}

TEST(VerifierBlockTest, FailingRandomSourceIsReportedAsParameterFailure) {
    ScopedTestHeap heap;
    for (long good_draws = 0; good_draws < 4; ++good_draws) {
        SCOPED_TRACE(good_draws);
        ScopedRandomSource failing = ScopedRandomSource::failing_after(good_draws);
        const Outcome outcome = run(pattern());
        EXPECT_EQ(outcome.rc, -1);
        EXPECT_EQ(outcome.printed, "Failed to set SRP params!");
        EXPECT_EQ(outcome.out, pattern());
        // With good_draws 2, the count must stay at 2: the failed draw is not counted and no later
        // draw succeeds.
        EXPECT_EQ(failing.draws(), good_draws);
        EXPECT_EQ(heap.live_blocks(), 0);
        EXPECT_EQ(heap.unwiped_releases(), 0);
    }
}

TEST(VerifierBlockTest, PrintMessageWritesTheTextAsItStands) {
    testing::internal::CaptureStdout();
    // Used as a format string, this would read arguments that were never passed, and %n would
    // write through one.
    print_message("100% %s %n%d");
    print_message("");
    print_message(nullptr);
    print_message("Failed to allocate SRP!");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "100% %s %n%dFailed to allocate SRP!");
}

}  // namespace
