// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "srp/srp.h"
#include "support/test_heap.h"

namespace {

// Drives the byte string functions through creation, growth, assignment, resizing and release, and
// checks their return codes: 1 when the string was changed, 0 when there was nothing to do, -1
// when the call was refused or memory ran out. A string carries its own allocator, and a null
// argument to bytestring_new selects the shared default_allocator. Tests that count blocks open a
// ScopedTestHeap before they create a string, so that its counters cover the record as well as the
// buffer. Throughout, capacity includes the terminating zero byte and length does not.
constexpr int32_t INT32_LIMIT = std::numeric_limits<int32_t>::max();

std::string content(const ByteString* s) {
    // Copies by length rather than up to the first zero, so zero bytes inside the content take
    // part in the comparison.
    return std::string(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
}

// A string freed at the end of the test; created through the test heap.
struct HeapString {
    ByteString* s = bytestring_new(nullptr);
    HeapString() { EXPECT_NE(s, nullptr); }
    ~HeapString() { bytestring_free(s); }
};

TEST(ByteStringTest, HeapAllocatorIsFilledAtLoadAndBecomesTheDefault) {
    ASSERT_NE(heap_allocator.allocate, nullptr);
    ASSERT_NE(heap_allocator.release, nullptr);
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allocator, &heap_allocator);
    EXPECT_EQ(default_allocator.load(), &heap_allocator);
    bytestring_free(s);
}

TEST(ByteStringTest, ConcurrentFirstUsesAllTakeTheHeapAllocator) {
    // With the default emptied, the eight threads below race to fill it; whichever wins, each
    // string must carry the heap allocator.
    ByteStringAllocator* saved = default_allocator.exchange(nullptr);
    std::vector<std::thread> threads;
    std::vector<ByteStringAllocator*> seen(8, nullptr);
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            ByteString* s = bytestring_new(nullptr);
            // Each thread writes only its own element and the vector is never resized meanwhile,
            // so no lock is needed; the results are read after the joins.
            seen[i] = s != nullptr ? s->allocator : nullptr;
            bytestring_free(s);
        });
    }
    for (auto& t : threads) t.join();
    for (ByteStringAllocator* a : seen) EXPECT_EQ(a, &heap_allocator);
    EXPECT_EQ(default_allocator.load(), &heap_allocator);
    // A null saved value is not put back: the default filled in by the threads then stays for
    // later tests.
    if (saved != nullptr) default_allocator.store(saved);
}

TEST(ByteStringTest, NewStringIsEmptyWithoutBuffer) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->length, 0);
    EXPECT_EQ(s->capacity, 0);
    EXPECT_EQ(s->refcount, 1);
    // An empty string points at a shared zero byte instead of null, so its data can be read as a C
    // string before any buffer exists.
    EXPECT_EQ(s->data, &bytestring_empty_data);
    EXPECT_STREQ(reinterpret_cast<const char*>(s->data), "");
    EXPECT_EQ(heap.allocations(), 1);  // the record only
    bytestring_free(s);
    // The one release is the record; the shared empty byte does not belong to the heap and must
    // not be handed to it.
    EXPECT_EQ(heap.releases(), 1);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST(ByteStringTest, NewFailsCleanlyWhenTheRecordCannotBeAllocated) {
    ScopedTestHeap heap;
    heap.fail_at(1);
    EXPECT_EQ(bytestring_new(nullptr), nullptr);
    EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(ByteStringTest, ReserveFollowsTheGrowthRule) {
    struct Step {
        int32_t request;
        int32_t result;
        int32_t capacity;
    };
    // Each inner list runs on one string, so a step starts from the capacity the previous one
    // left. A growing reserve takes the largest of the request, twice the capacity and 4: from 11,
    // a request of 17 gives 22; from 8, a request of 100 gives 100.
    const std::vector<std::vector<Step>> sequences = {
        {{11, 1, 11}, {17, 1, 22}},  // n, then twice the capacity
        {{1, 1, 4}},                 // never below 4
        {{0, 0, 0}, {-5, 0, 0}},     // nothing to do
        {{4, 1, 4}, {4, 0, 4}, {3, 0, 4}, {5, 1, 8}, {100, 1, 100}},
    };
    for (const auto& sequence : sequences) {
        HeapString h;
        for (const Step& step : sequence) {
            uint8_t* before = h.s->data;
            EXPECT_EQ(bytestring_reserve(h.s, step.request), step.result) << step.request;
            EXPECT_EQ(h.s->capacity, step.capacity) << step.request;
            // A reserve that reports nothing done must not move the buffer, so pointers into it
            // stay valid.
            if (step.result == 0) {
                EXPECT_EQ(h.s->data, before);
            }
            EXPECT_EQ(h.s->length, 0);
            // The terminator must be there after every step, also while the string still uses the
            // shared empty byte, as in the sequence of 0 and -5.
            EXPECT_EQ(h.s->data[0], 0);
        }
    }
}

TEST(ByteStringTest, GrowthKeepsContentAndWipesTheOldBuffer) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bytestring_assign(s, "secret salt", 11), 1);
    // 11 bytes and the terminator make 12, so the request for 13 just exceeds the capacity and
    // doubles it to 24.
    ASSERT_EQ(s->capacity, 12);
    ASSERT_EQ(bytestring_reserve(s, 13), 1);
    EXPECT_EQ(s->capacity, 24);
    EXPECT_EQ(content(s), "secret salt");
    EXPECT_EQ(s->data[11], 0);
    // The single release is the old 12-byte buffer. It held the salt, so it must be zero by the
    // time the heap gets it back.
    EXPECT_EQ(heap.releases(), 1);
    EXPECT_EQ(heap.unwiped_releases(), 0);
    bytestring_free(s);
    EXPECT_EQ(heap.live_blocks(), 0);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST(ByteStringTest, AssignStoresBytesAndTerminator) {
    HeapString h;
    ASSERT_EQ(bytestring_assign(h.s, "0123456789", 10), 1);
    EXPECT_EQ(h.s->capacity, 11);
    EXPECT_EQ(h.s->length, 10);
    EXPECT_EQ(h.s->data[10], 0);
    EXPECT_EQ(content(h.s), "0123456789");
    // A shorter assignment keeps the buffer and moves the terminator.
    ASSERT_EQ(bytestring_assign(h.s, "abc", 3), 1);
    EXPECT_EQ(h.s->capacity, 11);
    EXPECT_STREQ(reinterpret_cast<const char*>(h.s->data), "abc");
    ASSERT_EQ(bytestring_assign(h.s, nullptr, 0), 1);
    EXPECT_EQ(h.s->length, 0);
    EXPECT_EQ(h.s->data[0], 0);
}

TEST(ByteStringTest, AssignWithoutSourceKeepsTheBufferBytes) {
    HeapString h;
    ASSERT_EQ(bytestring_assign(h.s, "abcdef", 6), 1);
    // A null source with a length sets only the length and the terminator: the first four bytes
    // stay and the 'e' at index 4 becomes zero.
    ASSERT_EQ(bytestring_assign(h.s, nullptr, 4), 1);
    EXPECT_EQ(content(h.s), "abcd");
    EXPECT_EQ(h.s->data[4], 0);
}

TEST(ByteStringTest, AssignFromItsOwnContentMovesOverlappingBytes) {
    HeapString h;
    ASSERT_EQ(bytestring_assign(h.s, "abcdef", 6), 1);
    // Dropping a prefix: the source covers data[5], where the new terminator
    // goes, so the bytes must move before the terminator is written.
    ASSERT_EQ(bytestring_assign(h.s, h.s->data + 1, 5), 1);
    EXPECT_EQ(content(h.s), "bcdef");
    EXPECT_EQ(h.s->data[5], 0);
    // The string is now "bcdef", so offset 2 with length 3 selects "def". The last call copies the
    // string onto itself and only shortens it.
    ASSERT_EQ(bytestring_assign(h.s, h.s->data + 2, 3), 1);
    EXPECT_EQ(content(h.s), "def");
    ASSERT_EQ(bytestring_assign(h.s, h.s->data, 2), 1);
    EXPECT_EQ(content(h.s), "de");
}

TEST(ByteStringTest, ResizeOfNewStringToZeroAllocatesNothing) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    // The length is already 0, so the call reports no change and does not take a buffer just to
    // hold a terminator.
    EXPECT_EQ(bytestring_resize(s, 0), 0);
    EXPECT_EQ(heap.allocations(), 1);
    EXPECT_EQ(s->data, &bytestring_empty_data);
    bytestring_free(s);
}

TEST(ByteStringTest, ResizeZeroFillsGrowthAndKeepsCapacityOnShrink) {
    HeapString h;
    ASSERT_EQ(bytestring_assign(h.s, "abcdefgh", 8), 1);
    ASSERT_EQ(bytestring_resize(h.s, 3), 1);
    EXPECT_EQ(h.s->capacity, 9);
    EXPECT_EQ(content(h.s), "abc");
    EXPECT_EQ(h.s->data[3], 0);
    // Shrinking from 8 to 3 writes one zero at index 3 and leaves "efgh" behind it, which is why
    // growth has to clear that tail again.
    EXPECT_EQ(h.s->data[4], 'e');  // bytes behind the terminator stay
    EXPECT_EQ(bytestring_resize(h.s, 3), 0);
    // Growing inside the capacity zero-fills the old tail too.
    ASSERT_EQ(bytestring_resize(h.s, 6), 1);
    EXPECT_EQ(h.s->capacity, 9);
    // The length is given because a std::string built from the bare literal would stop at the
    // first zero after "abc".
    EXPECT_EQ(content(h.s), std::string("abc\0\0\0", 6));
    EXPECT_EQ(h.s->data[6], 0);
    // Growing beyond it reallocates and zero-fills the terminator as well.
    ASSERT_EQ(bytestring_resize(h.s, 20), 1);
    // 20 bytes and the terminator need 21, which is more than twice the old capacity of 9, so the
    // request itself decides.
    EXPECT_EQ(h.s->capacity, 21);
    EXPECT_EQ(content(h.s), std::string("abc") + std::string(17, '\0'));
    EXPECT_EQ(h.s->data[20], 0);
}

TEST(ByteStringTest, FailedGrowthLeavesTheStringExactlyAsItWas) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bytestring_assign(s, "abc", 3), 1);
    // A plain copy of the record for comparison. It holds no reference of its own and must not be
    // freed.
    const ByteString before = *s;
    // fail_at counts from the moment it is called, so it is armed anew before each of the three
    // calls. Each of them needs more than the 4 bytes present and therefore has to allocate.
    heap.fail_at(1);
    EXPECT_EQ(bytestring_assign(s, "0123456789", 10), -1);
    heap.fail_at(1);
    EXPECT_EQ(bytestring_resize(s, 50), -1);
    heap.fail_at(1);
    EXPECT_EQ(bytestring_reserve(s, 50), -1);
    EXPECT_EQ(s->data, before.data);
    EXPECT_EQ(s->length, before.length);
    EXPECT_EQ(s->capacity, before.capacity);
    EXPECT_EQ(content(s), "abc");
    EXPECT_EQ(s->data[3], 0);
    bytestring_free(s);
    EXPECT_EQ(heap.live_blocks(), 0);
}

TEST(ByteStringTest, NegativeAndOverflowingSizesAreRefused) {
    HeapString h;
    ASSERT_EQ(bytestring_assign(h.s, "abc", 3), 1);
    EXPECT_EQ(bytestring_assign(h.s, "x", -1), -1);
    // The length alone fits an int32_t, but adding the terminator would overflow it, so the call
    // is refused before any size is computed from it. The resize below meets the same limit.
    EXPECT_EQ(bytestring_assign(h.s, nullptr, INT32_LIMIT), -1);
    EXPECT_EQ(bytestring_resize(h.s, -1), -1);
    EXPECT_EQ(bytestring_resize(h.s, INT32_LIMIT), -1);
    EXPECT_EQ(content(h.s), "abc");
    EXPECT_EQ(h.s->capacity, 4);
}

// An allocator that hands out nothing: growth must be refused before it is
// asked, whenever doubling the capacity would overflow.
int allocate_calls = 0;
void* refusing_allocate(int32_t) {
    ++allocate_calls;
    return nullptr;
}
// The buffer in the next test is a local array, so there is nothing to give back.
void ignoring_release(void*) {}

TEST(ByteStringTest, DoublingAHugeCapacityIsRefusedWithoutOverflow) {
    ByteStringAllocator refusing = {refusing_allocate, ignoring_release};
    uint8_t small[4] = {};
    // The capacity is 1073741824, and doubling it gives 2147483648, one more than an int32_t
    // holds. The array really has four bytes; the false capacity does no harm because no growth
    // succeeds and the length is 0.
    ByteString s = {small, 0, INT32_LIMIT / 2 + 1, 1, &refusing};
    allocate_calls = 0;
    EXPECT_EQ(bytestring_reserve(&s, INT32_LIMIT), -1);
    EXPECT_EQ(allocate_calls, 0);
    EXPECT_EQ(s.data, small);
    // 1073741823 doubled is 2147483646, which fits, so this time the request gets as far as the
    // allocator.
    s.capacity = INT32_LIMIT / 2;
    EXPECT_EQ(bytestring_reserve(&s, INT32_LIMIT / 2 + 1), -1);
    EXPECT_EQ(allocate_calls, 1);  // 2 * capacity fits: asked, and refused
}

// An allocator that counts its blocks and checks each release is zeroed.
struct CountingAllocator {
    // The state is static because an allocator is a pair of plain function pointers that receive
    // no context argument.
    static inline int live = 0;
    static inline int unwiped = 0;
    static inline std::vector<std::pair<void*, int32_t>> blocks;
    static void* allocate(int32_t size) {
        void* p = std::malloc(static_cast<size_t>(size));
        // Filling the block with a nonzero byte makes even bytes the string never wrote count as
        // unwiped unless they are cleared before release.
        std::memset(p, 0x5A, static_cast<size_t>(size));
        // The size is kept here because release gets only the pointer, yet has to check the whole
        // block.
        blocks.emplace_back(p, size);
        ++live;
        return p;
    }
    static void release(void* p) {
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it->first != p) continue;
            const auto* bytes = static_cast<const uint8_t*>(p);
            for (int32_t i = 0; i < it->second; ++i) {
                if (bytes[i] != 0) {
                    ++unwiped;
                    // One nonzero byte is enough, so a block counts once however many bytes were
                    // left.
                    break;
                }
            }
            blocks.erase(it);
            --live;
            std::free(p);
            return;
        }
        ADD_FAILURE() << "released a block this allocator never gave out";
    }
};

TEST(ByteStringTest, AGivenAllocatorServesRecordAndBuffer) {
    ByteStringAllocator counting = {CountingAllocator::allocate, CountingAllocator::release};
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(&counting);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->allocator, &counting);
    ASSERT_EQ(bytestring_assign(s, "0123456789abcdef", 16), 1);
    ASSERT_EQ(bytestring_resize(s, 40), 1);
    // The first buffer has 17 bytes and the resize needs 41, so a second one replaced it. The two
    // live blocks are the record and the current buffer.
    EXPECT_EQ(CountingAllocator::live, 2);
    bytestring_free_wiped(s);
    EXPECT_EQ(CountingAllocator::live, 0);
    EXPECT_EQ(CountingAllocator::unwiped, 0);
    EXPECT_EQ(heap.allocations(), 0);  // the platform heap was never asked
}

TEST(ByteStringTest, ReleasesWipeEveryByteOfTheBufferAndTheRecord) {
    ScopedTestHeap heap;
    for (auto release : {bytestring_free, bytestring_free_wiped}) {
        ByteString* s = bytestring_new(nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(bytestring_assign(s, "a longer secret value", 21), 1);
        // Only two bytes count as content now, but most of the secret is still in the buffer. A
        // wipe that went by length instead of capacity would leave it there.
        ASSERT_EQ(bytestring_resize(s, 2), 1);  // content behind the terminator
        release(s);
    }
    EXPECT_EQ(heap.live_blocks(), 0);
    // Two strings, each with a record and a buffer.
    EXPECT_EQ(heap.releases(), 4);
    EXPECT_EQ(heap.unwiped_releases(), 0);
}

TEST(ByteStringTest, OnlyTheLastReferenceReleases) {
    ScopedTestHeap heap;
    ByteString* s = bytestring_new(nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(bytestring_assign(s, "abc", 3), 1);
    // Sets the count by hand to stand for a second owner. The first free then only lowers it, and
    // the second gives back buffer and record.
    s->refcount = 2;
    bytestring_free(s);
    EXPECT_EQ(heap.releases(), 0);
    EXPECT_EQ(content(s), "abc");
    bytestring_free(s);
    EXPECT_EQ(heap.releases(), 2);
    EXPECT_EQ(heap.live_blocks(), 0);
    bytestring_free(nullptr);
}

}  // namespace
