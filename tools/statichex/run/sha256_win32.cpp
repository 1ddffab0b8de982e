// SPDX-License-Identifier: MIT
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "statichex/run/sha256.h"

namespace statichex_tool {

bool sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]) {
    if (sha256_test_fails_now()) {
        SecureZeroMemory(digest, 32);
        return false;
    }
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
    // Without the system's hash the run must not record a digest it did not
    // compute: the caller fails the row, and the run ends with exit status 3.
    if (!ok) SecureZeroMemory(digest, 32);
    return sha256_record_failure(ok);
}

}  // namespace statichex_tool
