// SPDX-License-Identifier: MIT
// What the operating system provides to the library: the process heap, a
// cryptographically secure random source and a wipe the compiler cannot
// remove.
//
// Nothing above this layer calls malloc/free or getrandom/rand_s
// directly, so that the test build can fail the k-th allocation, check that
// every released block was zeroed, and replace the random source. In the
// shipped build these are thin calls to the platform.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns size bytes of uninitialised memory from the process heap, or null
// when the heap is exhausted. A size of 0 may return null or a unique block.
[[nodiscard]] void* platform_alloc(size_t size);

// Gives a block from platform_alloc back to the heap; null is ignored. The
// caller wipes secrets before it releases them: this function does not.
void platform_release(void* block);

// Draws one 32-bit value from the platform's cryptographically secure source
// (getrandom on Linux, rand_s on Windows). Returns 0 and writes *value on
// success; returns -1 and leaves *value unwritten when the source fails.
// Interrupted and short reads are retried; a failure is never replaced by a
// weaker value.
[[nodiscard]] int platform_random_u32(uint32_t* value);

// Fills n bytes at p from the same source: on Linux one getrandom call for
// up to 256 bytes (retried only when interrupted or short), on Windows one
// rand_s per four bytes; a replaced test source is drawn four bytes at a
// time, least significant first, as platform_random_u32's values fill a
// buffer. Returns 0, or -1 with all n bytes wiped when the source fails.
[[nodiscard]] int platform_random_bytes(uint8_t* p, size_t n);

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop
// (explicit_bzero, SecureZeroMemory, or a volatile loop).
void secure_wipe(void* p, size_t n);

#ifdef STATICHEX_TEST_HOOKS
// Test build only: route platform_alloc/platform_release through hooks (null
// restores the heap), and replace the random source (null restores it).
struct PlatformMemoryHooks {
    void* (*alloc)(size_t size);
    void (*release)(void* block);
};
void platform_set_memory_hooks(const PlatformMemoryHooks* hooks);

using PlatformRandomSource = int (*)(uint32_t* value);
void platform_set_random_source(PlatformRandomSource source);
#endif
