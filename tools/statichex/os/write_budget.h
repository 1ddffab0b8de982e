// SPDX-License-Identifier: MIT
// A test hook of the tool's file layer, the same on every platform:
// STATICHEX_TEST_WRITE_BUDGET=N makes the process's files share N bytes of
// room, as on a small disk. A write that does not fit fails as on a full
// disk, and removing or replacing a file gives its bytes back. Read once;
// unset (the normal case) means no limit, and every call here is a no-op.
#pragma once

#include <cstddef>
#include <string>

namespace statichex_tool {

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

}  // namespace statichex_tool
