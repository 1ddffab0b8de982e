// SPDX-License-Identifier: MIT
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "statichex/run/sha256.h"

namespace statichex_tool {

void sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]) {
    // The provider is opened once; a hash object per call, so that calls
    // from several threads never share one.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
            handle = nullptr;
        return handle;
    }();
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok =
        provider != nullptr && BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
        ok = BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), chunk, 0) >= 0;
        done += chunk;
    }
    ok = ok && BCryptFinishHash(hash, digest, 32, 0) >= 0;
    if (hash != nullptr) BCryptDestroyHash(hash);
    // Without the system's hash, which a supported Windows always has, the
    // run must not record a digest it did not compute.
    if (!ok) {
        std::fputs("statichex: the system's SHA-256 (CNG) is not available\n", stderr);
        std::abort();
    }
}

}  // namespace statichex_tool
