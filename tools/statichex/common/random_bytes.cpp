// SPDX-License-Identifier: MIT
#include "statichex/common/random_bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace statichex_tool {

namespace {

// The test hook (the test build only): every draw fails while the
// environment sets STATICHEX_TEST_FAIL_RANDOM.
bool random_source_fails() {
#if defined(STATICHEX_TEST_HOOKS)
    // Looked up once, at the first draw, and kept: changing the variable later in the process has
    // no effect.
    static const bool fails = std::getenv("STATICHEX_TEST_FAIL_RANDOM") != nullptr;
    return fails;
#else
    return false;
#endif
}

}  // namespace

bool random_bytes(std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); i += 4) {
        uint32_t word = 0;
        if (random_source_fails() || platform_random_u32(&word) != 0) {
            // Wipes the whole span, not just the part from i on, so the bytes of earlier draws do
            // not outlive the failure.
            if (!out.empty()) secure_wipe(out.data(), out.size());
            return false;
        }
        // For 6 bytes the second pass has i = 4 and copies min(4, 2) = 2 bytes, so the copy stays
        // inside out.
        std::memcpy(out.data() + i, &word, std::min<size_t>(4, out.size() - i));
        secure_wipe(&word, sizeof word);
    }
    return true;
}

bool secure_random_u32(uint32_t* value) {
    return random_bytes(std::span(reinterpret_cast<uint8_t*>(value), sizeof *value));
}

}  // namespace statichex_tool
