// SPDX-License-Identifier: MIT
// The test hooks of the tool's file layer, the same on every platform. They
// exist only in the test build of the tool's code (STATICHEX_TEST_HOOKS,
// statichex_tool_testable): in what ships every call here is an inline
// no-op, and no hook's name is in the binary.
//
// The write budget: the environment's STATICHEX_TEST_WRITE_BUDGET=N makes
// the process's files share N bytes of room, as on a small disk. A write
// that does not fit fails as on a full disk, and removing or replacing a
// file gives its bytes back. Read once; unset means no limit.
#pragma once

#include <cstddef>
#include <string>

namespace statichex_tool {

#if defined(STATICHEX_TEST_HOOKS)

// Whether the budget is set for this process.
bool write_budget_active();

// Takes n bytes of the budget; false, taking nothing, when they do not fit.
bool write_budget_take(size_t n);

// Gives n bytes back (a file removed, replaced or never finished).
void write_budget_give_back(long long n);

// A second hook for the run's records: STATICHEX_TEST_FAIL_WRITES holds
// NAME:K items separated by commas ("labels.csv:2"), and the K-th atomic
// write of a record whose file name is NAME fails as a refused rename does
// (a spreadsheet holding the file open on Windows). Unset: never.
bool write_fault_injected(const std::string& path);

#else

constexpr bool write_budget_active() { return false; }
constexpr bool write_budget_take(size_t) { return true; }
constexpr void write_budget_give_back(long long) {}
inline bool write_fault_injected(const std::string&) { return false; }

#endif

}  // namespace statichex_tool
