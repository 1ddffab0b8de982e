// SPDX-License-Identifier: MIT
// SHA-256 for the run's records: the manifest's sha256 column and the row
// keys. Debian's libmd on POSIX (sha256_posix.cpp), the system's CNG on
// Windows (sha256_win32.cpp).
#pragma once

#include <cstdint>
#include <span>

namespace statichex_tool {

// SHA-256 of data into digest. Safe to call from several threads at once.
void sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]);

}  // namespace statichex_tool
