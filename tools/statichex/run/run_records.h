// SPDX-License-Identifier: MIT
// A batch run's records at its start and at its end: manifest.csv and
// labels.csv (run_ledger.h), and the room held back on disk for them.
#pragma once

#include <string>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/run/run_batch.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/run_rows.h"

namespace statichex_tool {

// Holds back room (temporary files named from room) for the final records
// and for the ones that list no image, then replaces the records of an
// earlier run with the latter, under record: a disk that cannot take them
// all is refused before anything is replaced. False, after saying which
// file was replaced and which not, when that fails: no image is touched
// then.
[[nodiscard]] bool start_records(const BatchOptions& options, const OsRunDirectory& dir,
                                 const std::vector<LedgerRow>& ledger, unsigned jobs,
                                 const std::string& room, const std::string& record,
                                 const Reporter& report);

// Counts the outcome into *summary, journals every code that the final
// labels.csv shows and the journal does not yet hold (flushed before
// labels.csv is replaced), and writes the final records under record in
// place of the room, saying which could not be written. When the journal
// cannot take the codes, the records stay those of the run's start (no
// code listed). False when the records are not durable: the directory
// could not be flushed before them (the images' names) or after them, or
// they were not written. Wipes the ledger's codes. The priors, the
// identities and the journal's entries are wiped and freed once the
// journal holds the codes, before the records' texts are built beside the
// ledger: the journal then takes only a finished line.
[[nodiscard]] bool finish_records(const OsRunDirectory& dir, const BatchOptions& options,
                                  std::vector<LedgerRow>& ledger, std::vector<Prior>& prior,
                                  RowsJournal& journal, const std::string& room,
                                  const std::string& record, const Reporter& report,
                                  BatchSummary* summary);

}  // namespace statichex_tool
