// SPDX-License-Identifier: MIT
// Counted byte strings against a model: random sequences of assign (from
// outside bytes, from the string's own bytes, or from none), resize and
// reserve, with allocations failing on demand, through an allocator of the
// target's own that tracks every block. After every operation the result
// code, length, capacity (the growth rule: the largest of n, twice the
// capacity and 4), terminator and content match the model; a failed
// operation changes nothing; and at the end the wiped release leaves no
// block behind and every byte of the buffer zero.
//
// Input: a sequence of operations, each an operation byte and a size byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_check.h"
#include "srp/srp.h"

namespace {

struct TrackingHeap {
    std::map<void*, size_t> live;
    bool fail_next = false;
    long unwiped = 0;
};
TrackingHeap heap;

void* tracking_allocate(int32_t size) {
    FUZZ_CHECK(size > 0);
    if (heap.fail_next) {
        heap.fail_next = false;
        return nullptr;
    }
    void* block = std::malloc(static_cast<size_t>(size));
    FUZZ_CHECK(block != nullptr);
    std::memset(block, 0xA5, static_cast<size_t>(size));
    heap.live.emplace(block, static_cast<size_t>(size));
    return block;
}

void tracking_release(void* block) {
    auto it = heap.live.find(block);
    FUZZ_CHECK_MSG(it != heap.live.end(), "release of a block that is not live");
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < it->second; ++i) {
        if (bytes[i] != 0) {
            ++heap.unwiped;
            break;
        }
    }
    heap.live.erase(it);
    std::free(block);
}

ByteStringAllocator tracking_allocator = {tracking_allocate, tracking_release};

struct Model {
    std::vector<uint8_t> content;
    int32_t capacity = 0;
};

void check_matches(const ByteString* s, const Model& m) {
    FUZZ_CHECK(s->length == static_cast<int32_t>(m.content.size()));
    FUZZ_CHECK(s->capacity == m.capacity);
    FUZZ_CHECK(s->refcount == 1);
    FUZZ_CHECK(s->allocator == &tracking_allocator);
    FUZZ_CHECK((s->capacity == 0) == (s->data == &bytestring_empty_data));
    FUZZ_CHECK(s->data[s->length] == 0);
    FUZZ_CHECK(m.content.empty() || std::memcmp(s->data, m.content.data(), m.content.size()) == 0);
    FUZZ_CHECK(bytestring_empty_data == 0);
}

int32_t grown_capacity(int32_t capacity, int32_t n) {
    int32_t size = n;
    if (2 * capacity > size) size = 2 * capacity;
    if (size < 4) size = 4;
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    heap.live.clear();
    heap.fail_next = false;
    heap.unwiped = 0;
    ByteString* s = bytestring_new(&tracking_allocator);
    FUZZ_CHECK(s != nullptr);
    Model m;
    check_matches(s, m);

    for (size_t at = 0; at + 2 <= size; at += 2) {
        const uint8_t op = data[at];
        const int32_t n = data[at + 1] + ((op & 0x80) ? 200 : 0);
        heap.fail_next = (op & 0x40) != 0;
        const Model before = m;
        int32_t result = 0;
        switch (op % 4) {
            case 0: {  // assign from outside bytes (the input itself, repeated)
                std::vector<uint8_t> source(static_cast<size_t>(n));
                for (int32_t i = 0; i < n; ++i)
                    source[static_cast<size_t>(i)] = data[(at + static_cast<size_t>(i)) % size];
                result = bytestring_assign(s, source.data(), n);
                if (result == 1) {
                    if (n + 1 > m.capacity) m.capacity = grown_capacity(m.capacity, n + 1);
                    m.content = source;
                }
                break;
            }
            case 1: {  // assign from the string's own bytes, overlapping
                const auto length = static_cast<int32_t>(m.content.size());
                if (length == 0) continue;
                const int32_t offset = n % length;
                const int32_t count = length - offset;
                result = bytestring_assign(s, s->data + offset, count);
                FUZZ_CHECK(result == 1);
                m.content = std::vector<uint8_t>(s->data, s->data + count);
                FUZZ_CHECK(std::equal(m.content.begin(), m.content.end(),
                                      before.content.begin() + offset));
                break;
            }
            case 2: {  // resize
                result = bytestring_resize(s, n);
                const auto length = static_cast<int32_t>(m.content.size());
                if (n == length) {
                    FUZZ_CHECK(result == 0);
                } else if (result == 1) {
                    if (n > length && n + 1 > m.capacity)
                        m.capacity = grown_capacity(m.capacity, n + 1);
                    m.content.resize(static_cast<size_t>(n), 0);
                }
                break;
            }
            default: {  // reserve, or assign without a source
                if (op & 0x20) {
                    const auto length = m.content.size();
                    result = bytestring_assign(s, nullptr, n);
                    if (result == 1) {
                        if (n + 1 > m.capacity) m.capacity = grown_capacity(m.capacity, n + 1);
                        // The bytes kept are the old content's; any others
                        // are whatever the buffer held.
                        m.content.assign(s->data, s->data + n);
                        for (size_t i = 0; i < length && i < static_cast<size_t>(n); ++i) {
                            FUZZ_CHECK(m.content[i] == before.content[i]);
                        }
                    }
                } else {
                    result = bytestring_reserve(s, n);
                    if (n <= m.capacity) {
                        FUZZ_CHECK(result == 0);
                    } else if (result == 1) {
                        m.capacity = grown_capacity(m.capacity, n);
                    }
                }
                break;
            }
        }
        const bool injected = (op & 0x40) != 0 && !heap.fail_next;
        if (result == -1) {
            FUZZ_CHECK_MSG(injected, "an operation failed without a failed allocation");
            m = before;
        } else {
            FUZZ_CHECK_MSG(!injected, "a failed allocation was reported as success");
        }
        heap.fail_next = false;
        check_matches(s, m);
        FUZZ_CHECK(heap.live.size() == (m.capacity > 0 ? 2u : 1u));
    }

    // A second holder keeps the string alive; the last release frees both
    // blocks, wiped.
    s->refcount = 2;
    bytestring_free_wiped(s);
    FUZZ_CHECK(s->refcount == 1);
    FUZZ_CHECK(heap.live.size() == (m.capacity > 0 ? 2u : 1u));
    bytestring_free_wiped(s);
    FUZZ_CHECK(heap.live.empty());
    FUZZ_CHECK(heap.unwiped == 0);
    return 0;
}
