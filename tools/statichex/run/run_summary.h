// SPDX-License-Identifier: MIT
// What a batch run prints on standard output at its end: the summary line,
// or the same as a JSON object (--json); and a dry run's count of bad rows.
#pragma once

#include <cstddef>
#include <string>

#include "statichex/run/run_batch.h"

namespace statichex_tool {

// "N images in DIR: ... written, ... kept, ...; S s, R images/s; manifest
// ..., labels ...", one line.
std::string batch_summary_text(const BatchSummary& summary);

// The counts, the directory and the records' paths (each null unless it
// holds this run's end) as a JSON object.
std::string batch_summary_json(const BatchSummary& summary);

// A dry run's rows checked and bad ones, a line or a JSON object.
std::string dry_run_summary(size_t rows, size_t bad, bool json);

}  // namespace statichex_tool
