// SPDX-License-Identifier: MIT
#include <sha2.h>

#include "platform/platform.h"
#include "statichex/run/sha256.h"

namespace statichex_tool {

bool sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]) {
    // The hook is asked before any hashing and has noted its own failure by then.
    if (sha256_test_fails_now()) {
        secure_wipe(digest, 32);
        return false;
    }
    SHA2_CTX context;
    SHA256Init(&context);
    SHA256Update(&context, data.data(), data.size());
    SHA256Final(digest, &context);
    secure_wipe(&context, sizeof context);
    // libmd's functions return no status, so there is no failure to record here.
    return true;
}

}  // namespace statichex_tool
