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
#else
int platform_random_u32(uint32_t* value) { return system_random_u32(value); }
#endif
