// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "platform/platform.h"

#ifdef STATICHEX_TEST_HOOKS
#include <atomic>

namespace {
std::atomic<const PlatformMemoryHooks*> memory_hooks{nullptr};
}

void platform_set_memory_hooks(const PlatformMemoryHooks* hooks) { memory_hooks.store(hooks); }

void* platform_alloc(size_t size) {
    if (const PlatformMemoryHooks* hooks = memory_hooks.load()) return hooks->alloc(size);
    return std::malloc(size);
}

void platform_release(void* block) {
    // Looked up afresh, so the table installed now gets the block, whoever allocated it.
    if (const PlatformMemoryHooks* hooks = memory_hooks.load()) {
        hooks->release(block);
        return;
    }
    std::free(block);
}
#else
void* platform_alloc(size_t size) { return std::malloc(size); }

void platform_release(void* block) { std::free(block); }
#endif
