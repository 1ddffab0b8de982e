// SPDX-License-Identifier: MIT
// SHA-256 for the run's records: the manifest's sha256 column and the row
// keys. Debian's libmd on POSIX (sha256_posix.cpp), the system's CNG on
// Windows (sha256_win32.cpp), which can fail like any other system call.
#pragma once

#include <cstdint>
#include <span>

namespace statichex_tool {

// SHA-256 of data into digest; false when the system's hash failed, with
// digest wiped. Safe to call from several threads at once.
//
// A test hook of the test build, as the random source's: with
// STATICHEX_TEST_FAIL_SHA256=N every call from the Nth of the process on
// fails, as a system's hash that breaks mid-run does. It can only make the
// tool refuse.
[[nodiscard]] bool sha256_digest(std::span<const uint8_t> data, uint8_t digest[32]);

// Whether a call of sha256_digest has failed in this process: the run then
// ends as the machine's failure (exit status 3), whatever the call was for.
bool sha256_failed_once();

// For sha256_posix.cpp and sha256_win32.cpp: the hook's verdict for this
// call, asked first; and the system's result, noted when it failed.
bool sha256_test_fails_now();
bool sha256_record_failure(bool ok);

}  // namespace statichex_tool
