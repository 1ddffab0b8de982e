// SPDX-License-Identifier: MIT
#include "statichex/os/write_budget.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace statichex_tool {

namespace {
std::atomic<long long> budget{-1};
std::once_flag budget_read;
}  // namespace

bool write_budget_active() {
    std::call_once(budget_read, [] {
        const char* text = std::getenv("STATICHEX_TEST_WRITE_BUDGET");
        if (text == nullptr || *text == '\0') return;
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (*end == '\0' && value >= 0) budget.store(value);
    });
    return budget.load() >= 0;
}

bool write_budget_take(size_t n) {
    if (!write_budget_active()) return true;
    long long left = budget.load();
    // With 100 left, taking 60 leaves 40; a second 60 is refused and the 40 stays. A failed
    // exchange reloads left, so the fit is tested again.
    while (static_cast<unsigned long long>(left) >= n) {
        if (budget.compare_exchange_weak(left, left - static_cast<long long>(n))) return true;
    }
    return false;
}

void write_budget_give_back(long long n) {
    if (write_budget_active() && n > 0) budget.fetch_add(n);
}

bool write_fault_injected(const std::string& path) {
    static const char* const faults = std::getenv("STATICHEX_TEST_FAIL_WRITES");
    if (faults == nullptr || *faults == '\0') return false;
    static std::mutex mutex;
    static std::map<std::string, unsigned> writes;
    const size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::lock_guard lock(mutex);
    const unsigned count = ++writes[name];
    const std::string list = std::string(",") + faults + ",";
    // The surrounding commas match whole items only: count 2 does not match "labels.csv:21".
    return list.find("," + name + ":" + std::to_string(count) + ",") != std::string::npos;
}

}  // namespace statichex_tool
