// SPDX-License-Identifier: MIT
#include <sha2.h>

#include "platform/platform.h"
#include "statichex/run/sha256.h"

namespace statichex_tool {

void sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]) {
    SHA2_CTX context;
    SHA256Init(&context);
    SHA256Update(&context, data.data(), data.size());
    SHA256Final(digest, &context);
    secure_wipe(&context, sizeof context);
}

}  // namespace statichex_tool
