// SPDX-License-Identifier: MIT
// A test double for the platform heap. While a ScopedTestHeap lives, every
// platform_alloc/platform_release of the library goes through it: it counts
// allocations, can fail the k-th one, tracks the live blocks with their
// sizes, and checks at each release whether the block was all zeros.
//
// Thread-safe; one ScopedTestHeap at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class ScopedTestHeap {
   public:
    ScopedTestHeap();
    ~ScopedTestHeap();
    ScopedTestHeap(const ScopedTestHeap&) = delete;
    ScopedTestHeap& operator=(const ScopedTestHeap&) = delete;

    // The k-th allocation from now on (1-based) returns null; 0 never fails.
    void fail_at(long k);
    // Resets the counters (not the live blocks) and the failure plan.
    void reset_counts();

    long allocations() const;         // allocation calls since the last reset
    long failed_allocations() const;  // of those, how many returned null
    long live_blocks() const;         // blocks allocated and not yet released
    size_t live_bytes() const;
    long releases() const;  // non-null releases since the last reset
    // Released blocks that held a non-zero byte at release, with their sizes.
    long unwiped_releases() const;
    std::vector<size_t> unwiped_sizes() const;
};

// A replaceable random source for the library while it lives: values come
// from the given list in turn (then repeat the last), or every draw fails.
class ScopedRandomSource {
   public:
    explicit ScopedRandomSource(std::vector<uint32_t> values);
    static ScopedRandomSource failing_after(long successful_draws);
    ~ScopedRandomSource();
    ScopedRandomSource(const ScopedRandomSource&) = delete;
    ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;
    long draws() const;
    ScopedRandomSource(ScopedRandomSource&&) noexcept;

   private:
    ScopedRandomSource() = default;
    bool active_ = false;
};
