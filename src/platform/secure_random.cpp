// SPDX-License-Identifier: MIT
#if defined(_WIN32)
// rand_s is declared by <stdlib.h> only when _CRT_RAND_S is defined before
// any header that might include <stdlib.h> first.
#define _CRT_RAND_S
#include <stdlib.h>
#endif

#include "platform/platform.h"

#if !defined(_WIN32)
#include <sys/random.h>

#include <cerrno>
#endif

namespace {

int system_random_u32(uint32_t* value) {
#if defined(_WIN32)
    unsigned int drawn = 0;
    const bool ok = rand_s(&drawn) == 0;
    if (ok) *value = drawn;
    secure_wipe(&drawn, sizeof drawn);
    return ok ? 0 : -1;
#else
    uint8_t bytes[sizeof(uint32_t)];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            secure_wipe(bytes, sizeof bytes);
            return -1;
        }
        filled += static_cast<size_t>(got);
    }
    *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    secure_wipe(bytes, sizeof bytes);
    return 0;
#endif
}

#if !defined(_WIN32)
// n bytes from getrandom, which fills up to 256 bytes in one call unless a
// signal interrupts it.
int system_random_bytes(uint8_t* p, size_t n) {
    size_t filled = 0;
    while (filled < n) {
        const ssize_t got = getrandom(p + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        filled += static_cast<size_t>(got);
    }
    return 0;
}
#endif

// n bytes from a source of 32-bit values, each filling four bytes least
// significant first.
[[maybe_unused]] int bytes_from_words(uint8_t* p, size_t n, int (*draw)(uint32_t*)) {
    for (size_t i = 0; i < n; i += 4) {
        uint32_t r = 0;
        if (draw(&r) != 0) return -1;
        for (size_t j = 0; j < 4 && i + j < n; ++j) p[i + j] = static_cast<uint8_t>(r >> (8 * j));
        secure_wipe(&r, sizeof r);
    }
    return 0;
}

int system_bytes(uint8_t* p, size_t n) {
#if defined(_WIN32)
    return bytes_from_words(p, n, system_random_u32);
#else
    return system_random_bytes(p, n);
#endif
}

}  // namespace

#ifdef STATICHEX_TEST_HOOKS
#include <atomic>

namespace {
std::atomic<PlatformRandomSource> random_source{nullptr};
}

void platform_set_random_source(PlatformRandomSource source) { random_source.store(source); }

int platform_random_u32(uint32_t* value) {
    if (PlatformRandomSource source = random_source.load()) return source(value);
    return system_random_u32(value);
}

int platform_random_bytes(uint8_t* p, size_t n) {
    const PlatformRandomSource source = random_source.load();
    const int rc = source != nullptr ? bytes_from_words(p, n, source) : system_bytes(p, n);
    if (rc != 0) secure_wipe(p, n);
    return rc;
}
#else
int platform_random_u32(uint32_t* value) { return system_random_u32(value); }

int platform_random_bytes(uint8_t* p, size_t n) {
    const int rc = system_bytes(p, n);
    if (rc != 0) secure_wipe(p, n);
    return rc;
}
#endif
