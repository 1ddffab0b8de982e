// SPDX-License-Identifier: MIT
#include "statichex/run/sha256.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace statichex_tool {

namespace {

std::atomic<bool> failed{false};
std::atomic<unsigned long> calls{0};

// The first failing call of the test hook (the test build only), 0 without it.
unsigned long first_failing_call() {
#if defined(STATICHEX_TEST_HOOKS)
    static const unsigned long first = [] {
        const char* value = std::getenv("STATICHEX_TEST_FAIL_SHA256");
        return value == nullptr ? 0ul : std::strtoul(value, nullptr, 10);
    }();
    return first;
#else
    return 0;
#endif
}

}  // namespace

bool sha256_record_failure(bool ok) {
    if (!ok) failed.store(true);
    return ok;
}

bool sha256_test_fails_now() {
    const unsigned long call = calls.fetch_add(1) + 1;
    const bool fails = first_failing_call() != 0 && call >= first_failing_call();
    if (fails) failed.store(true);
    return fails;
}

bool sha256_failed_once() { return failed.load(); }

}  // namespace statichex_tool
