// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/platform.h"
#include "srp/srp.h"

static_assert(std::is_standard_layout_v<ByteString>);
static_assert(offsetof(ByteString, data) == 0 && offsetof(ByteString, length) == sizeof(uint8_t*) &&
              offsetof(ByteString, capacity) == offsetof(ByteString, length) + 4 &&
              offsetof(ByteString, refcount) == offsetof(ByteString, capacity) + 4 &&
              offsetof(ByteString, allocator) > offsetof(ByteString, refcount));

namespace {

constexpr int32_t INT32_LIMIT = std::numeric_limits<int32_t>::max();
constexpr int32_t MIN_BUFFER_SIZE = 4;

void* heap_allocate(int32_t size) {
    if (size < 0) return nullptr;
    return platform_alloc(static_cast<size_t>(size));
}

void heap_release(void* block) { platform_release(block); }

}  // namespace

// The library's one static initialiser fills the built-in allocator. It is a
// constant initialisation, done before any code of the process runs, so that
// even a static constructor of a program that links the library statically,
// and runs before this file's dynamic initialisers, finds it filled.
constinit ByteStringAllocator heap_allocator{heap_allocate, heap_release};
constinit std::atomic<ByteStringAllocator*> default_allocator{nullptr};
uint8_t bytestring_empty_data = 0;

namespace {

ByteStringAllocator* choose_allocator(ByteStringAllocator* allocator) {
    if (allocator != nullptr) return allocator;
    if (ByteStringAllocator* current = default_allocator.load(std::memory_order_acquire)) {
        return current;
    }
    default_allocator.store(&heap_allocator, std::memory_order_release);
    return &heap_allocator;
}

void release_string(ByteString* string) {
    if (string == nullptr) return;
    if (--string->refcount != 0) return;
    ByteStringAllocator* allocator = string->allocator;
    if (string->capacity > 0) {
        secure_wipe(string->data, static_cast<size_t>(string->capacity));
        allocator->release(string->data);
    }
    secure_wipe(string, sizeof *string);
    allocator->release(string);
}

}  // namespace

ByteString* bytestring_new(ByteStringAllocator* allocator) {
    ByteStringAllocator* chosen = choose_allocator(allocator);
    auto* string =
        static_cast<ByteString*>(chosen->allocate(static_cast<int32_t>(sizeof(ByteString))));
    if (string == nullptr) return nullptr;
    string->data = &bytestring_empty_data;
    string->length = 0;
    string->capacity = 0;
    string->refcount = 1;
    string->allocator = chosen;
    return string;
}

int32_t bytestring_reserve(ByteString* string, int32_t n) {
    if (n <= string->capacity) return 0;
    if (string->capacity > INT32_LIMIT / 2) return -1;
    int32_t size = n;
    if (size < 2 * string->capacity) size = 2 * string->capacity;
    if (size < MIN_BUFFER_SIZE) size = MIN_BUFFER_SIZE;
    auto* buffer = static_cast<uint8_t*>(string->allocator->allocate(size));
    if (buffer == nullptr) return -1;
    buffer[string->length] = 0;
    if (string->capacity > 0) {
        if (string->length > 0)
            std::memcpy(buffer, string->data, static_cast<size_t>(string->length));
        // The old buffer may hold an identity, a salt or a key encoding.
        secure_wipe(string->data, static_cast<size_t>(string->capacity));
        string->allocator->release(string->data);
    }
    string->data = buffer;
    string->capacity = size;
    return 1;
}

int32_t bytestring_assign(ByteString* string, const void* source, int32_t n) {
    if (n < 0 || n == INT32_LIMIT) return -1;
    if (bytestring_reserve(string, n + 1) < 0) return -1;
    // Move before terminating: a source inside the content may cover data[n]
    // (dropping a prefix), and the terminator must not clobber it first.
    if (source != nullptr && n > 0) std::memmove(string->data, source, static_cast<size_t>(n));
    string->data[n] = 0;
    string->length = n;
    return 1;
}

int32_t bytestring_resize(ByteString* string, int32_t n) {
    if (n < 0) return -1;
    if (n < string->length) {
        string->data[n] = 0;
        string->length = n;
        return 1;
    }
    if (n == string->length) return 0;
    if (n == INT32_LIMIT) return -1;
    if (bytestring_reserve(string, n + 1) < 0) return -1;
    std::memset(string->data + string->length, 0, static_cast<size_t>(n - string->length) + 1);
    string->length = n;
    return 1;
}

void bytestring_free(ByteString* string) { release_string(string); }

void bytestring_free_wiped(ByteString* string) { release_string(string); }
