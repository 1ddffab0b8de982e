// What the operating system provides to the library: the process heap, a
// cryptographically secure random source, a wipe the compiler cannot remove,
// and a bounded formatted scan of request text.
//
// Nothing above this layer calls malloc/free, getrandom/rand_s or a scanf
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

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop
// (explicit_bzero, SecureZeroMemory, or a volatile loop).
void secure_wipe(void* p, size_t n);

// A bounded formatted scan of text, with the standard formatted-input rules,
// that never reads text[length] or beyond and also stops at the first zero
// byte (a null text is an empty one). Conversions, each optionally preceded
// by a decimal width, the most characters it may read (sign and 0x prefix
// included):
//   %X  unsigned 32-bit hexadecimal, optional sign and 0x/0X prefix -> uint32_t*
//       (a "0" followed by x or X, both within the width, is always read as
//       the prefix, and at least one hexadecimal digit must follow it within
//       the width: "0x", "0xg" and, for %2X, "0x5" are matching failures;
//       "0g" and, for %1X, "0x" read as 0)
//   %d  signed 32-bit decimal, optional sign                           -> int32_t*
//   %s  a token of non-white-space characters -> char* followed by a size_t
//       destination size; a token that does not fit with its terminating
//       zero is not assigned and ends the scan (nothing is written to the
//       destination then)
//   %%  a literal percent sign, after skipping white space
// Each conversion skips leading white space (blank, \t, \n, \v, \f, \r). A
// white-space character in the format matches any amount of white space,
// none included; any other format character must match the next text
// character exactly. A number ends at the first character that cannot
// continue it, or when its width is used up. Returns the number of values
// assigned, or -1 when the text ends before the first value is assigned. A
// number whose magnitude does not fit its 32-bit destination (%d: -2^31 to
// 2^31 - 1; %X: up to 0xFFFFFFFF, a minus sign negating modulo 2^32) is a
// matching failure: it is not assigned and ends the scan, rather than
// wrapping to another value. An unknown conversion ends the scan likewise.
// Keeps no state: calls on different texts may run at once.
[[nodiscard]] int bounded_scan(const char* text, size_t length, const char* format, ...);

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
