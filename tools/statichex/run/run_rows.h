// SPDX-License-Identifier: MIT
// The rows of a batch run on the workers: each row's existing image checked
// and kept, or its image made, checked and written.
#pragma once

#include <cstddef>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/journal.h"
#include "statichex/run/progress.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"

namespace statichex_tool {

// How the rows went, beyond what the ledger records of each.
struct RowsOutcome {
    size_t new_codes = 0;               // devices whose label must be reprinted
    size_t remade = 0;                  // images made again with their labels' codes
    bool random_source_failed = false;  // a code or a salt could not be drawn
};

// The journal as the rows use it: each row's device identity, and the
// run's record for the lines it appends.
struct RowsJournal {
    Journal& journal;
    DeviceIds& ids;
    std::string record;
};

// Runs the rows on 2 * jobs workers, jobs images computed at once: first
// every row's existing file is checked and a kept image's code claimed;
// then every new code is announced and journaled (or, with --no-new-codes,
// its row refused); then every other row's image is made, a known device's
// with the code its label shows unless it was given a new one. Each row's outcome goes into its
// ledger row; each failure is reported as it happens ("FILE:LINE: row N:
// reason"). Each file is written as flash says (merged, in its format), and
// an existing file is kept only when it is the file flash would write now.
// Stops taking rows at the first failure without --keep-going,
// and at an interrupt. Shows progress until the end.
RowsOutcome run_rows(const BatchOptions& options, const FlashSetup& flash,
                     const OsRunDirectory& dir, std::vector<DeviceRow>& rows,
                     std::vector<LedgerRow>& ledger, const std::vector<Prior>& prior,
                     RowsJournal& journal, unsigned jobs, Progress& progress,
                     const Reporter& report);

}  // namespace statichex_tool
