// SPDX-License-Identifier: MIT
// The rows of a batch run on the workers: each row's existing image checked
// and kept, or its image made, checked and written.
#pragma once

#include <cstddef>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/progress.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"

namespace statichex_tool {

// How the rows went, beyond what the ledger records of each.
struct RowsOutcome {
    size_t new_codes = 0;               // rows given a new code where a label may show the old one
    bool random_source_failed = false;  // a code or a salt could not be drawn
};

// Runs the rows on 2 * jobs workers, jobs images computed at once: first
// every row's existing file is checked and a kept image's code claimed,
// then every other row's image is made. Each row's outcome goes into its
// ledger row; each failure is reported as it happens ("FILE:LINE: row N:
// reason"). Stops taking rows at the first failure without --keep-going,
// and at an interrupt. Shows progress until the end.
RowsOutcome run_rows(const BatchOptions& options, std::vector<DeviceRow>& rows,
                     std::vector<LedgerRow>& ledger, const std::vector<Prior>& prior, unsigned jobs,
                     Progress& progress, const Reporter& report);

}  // namespace statichex_tool
