// SPDX-License-Identifier: MIT
#include "support/test_heap.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/platform.h"

namespace {

// Replaces the platform's allocator and random source with instrumented ones while a scoped object
// lives. ScopedTestHeap installs hooks that record each block's size, can fail one chosen
// allocation, and look for non-zero bytes at release. ScopedRandomSource installs a scripted
// generator. Both work on process-wide state behind a mutex, so two scopes of the same kind share
// counters and settings rather than nest.
struct HeapState {
    std::mutex mutex;
    std::unordered_map<void*, size_t> live;
    long fail_at = 0;
    long allocations = 0;
    long failed = 0;
    long releases = 0;
    std::vector<size_t> unwiped;
};

HeapState& heap() {
    static HeapState state;
    return state;
}

void* test_alloc(size_t size) {
    HeapState& h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    ++h.allocations;
    // The count already includes this call and fail_at is an absolute position, so the failure
    // happens once: the next call has moved past it.
    if (h.fail_at != 0 && h.allocations == h.fail_at) {
        ++h.failed;
        return nullptr;
    }
    // malloc(0) may return null, which a caller would take for a failed allocation.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    // Fresh memory is deliberately not zero, so that a block the library
    // never wrote still has to be wiped before it counts as clean.
    auto* bytes = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < size; ++i) bytes[i] = 0xA5;
    h.live.emplace(block, size);
    return block;
}

void test_release(void* block) {
    if (block == nullptr) return;
    HeapState& h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.live.find(block);
    if (it == h.live.end()) std::abort();  // not ours, or released twice
    ++h.releases;
    const auto* bytes = static_cast<const unsigned char*>(block);
    // Checks the size that was asked for, before free makes the bytes unreadable. One non-zero
    // byte records the block once; a block of size 0 passes.
    for (size_t i = 0; i < it->second; ++i) {
        if (bytes[i] != 0) {
            h.unwiped.push_back(it->second);
            break;
        }
    }
    h.live.erase(it);
    std::free(block);
}

const PlatformMemoryHooks test_hooks = {test_alloc, test_release};

struct RandomState {
    std::mutex mutex;
    std::vector<uint32_t> values;
    size_t next = 0;
    long fail_after = -1;  // -1: never fail
    long draws = 0;
};

RandomState& random_state() {
    static RandomState state;
    return state;
}

// Hands out the values in order, then repeats the last: {7, 9} gives 7, 9, 9. A draw refused by
// fail_after is not counted, but one refused for an empty list is.
int test_random(uint32_t* value) {
    RandomState& r = random_state();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.fail_after >= 0 && r.draws >= r.fail_after) return -1;
    ++r.draws;
    if (r.values.empty()) return -1;
    *value = r.values[r.next < r.values.size() ? r.next : r.values.size() - 1];
    if (r.next < r.values.size()) ++r.next;
    return 0;
}

}  // namespace

ScopedTestHeap::ScopedTestHeap() {
    reset_counts();
    platform_set_memory_hooks(&test_hooks);
}

ScopedTestHeap::~ScopedTestHeap() { platform_set_memory_hooks(nullptr); }

void ScopedTestHeap::fail_at(long k) {
    std::lock_guard<std::mutex> lock(heap().mutex);
    // Turns the relative k into an absolute position: after 10 allocations, k = 3 arms number 13.
    // Zero disarms.
    heap().fail_at = k == 0 ? 0 : heap().allocations + k;
}

// Leaves the live map alone, because blocks handed out earlier must still be found at release,
// where an unknown pointer aborts.
void ScopedTestHeap::reset_counts() {
    HeapState& h = heap();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.fail_at = 0;
    h.allocations = 0;
    h.failed = 0;
    h.releases = 0;
    h.unwiped.clear();
}

long ScopedTestHeap::allocations() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return heap().allocations;
}

long ScopedTestHeap::failed_allocations() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return heap().failed;
}

long ScopedTestHeap::live_blocks() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return static_cast<long>(heap().live.size());
}

size_t ScopedTestHeap::live_bytes() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    size_t total = 0;
    for (const auto& [block, size] : heap().live) total += size;
    return total;
}

long ScopedTestHeap::releases() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return heap().releases;
}

long ScopedTestHeap::unwiped_releases() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return static_cast<long>(heap().unwiped.size());
}

std::vector<size_t> ScopedTestHeap::unwiped_sizes() const {
    std::lock_guard<std::mutex> lock(heap().mutex);
    return heap().unwiped;
}

ScopedRandomSource::ScopedRandomSource(std::vector<uint32_t> values) : active_(true) {
    RandomState& r = random_state();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.values = std::move(values);
        r.next = 0;
        r.fail_after = -1;
        r.draws = 0;
    }
    platform_set_random_source(test_random);
}

// The limit is set after construction because the constructor resets it to -1. With
// successful_draws = 2, two draws yield the single value and the third fails.
ScopedRandomSource ScopedRandomSource::failing_after(long successful_draws) {
    ScopedRandomSource source(std::vector<uint32_t>{0x01234567u});
    std::lock_guard<std::mutex> lock(random_state().mutex);
    random_state().fail_after = successful_draws;
    return source;
}

ScopedRandomSource::ScopedRandomSource(ScopedRandomSource&& other) noexcept
    : active_(other.active_) {
    // The moved-from object's destructor must not uninstall the source that the new object now
    // owns.
    other.active_ = false;
}

ScopedRandomSource::~ScopedRandomSource() {
    if (active_) platform_set_random_source(nullptr);
}

long ScopedRandomSource::draws() const {
    std::lock_guard<std::mutex> lock(random_state().mutex);
    return random_state().draws;
}
