// SPDX-License-Identifier: MIT
// A production run: one image per row of a devices CSV.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "statichex/firmware/flash_options.h"
#include "statichex/run/setup_codes.h"

namespace statichex_tool {

// The most images a run computes at once (--jobs).
constexpr unsigned JOBS_MAX = 256;

struct BatchOptions {
    std::string devices;  // the CSV
    std::string dir;      // where images, manifest.csv and labels.csv go
    unsigned jobs = 0;    // worker threads; 0: one per core
    bool keep_going = false;
    bool force = false;
    bool quiet = false;         // no progress output
    bool print_summary = true;  // the summary line on standard output
    bool json = false;          // the summary as a JSON object instead
    bool dry_run = false;       // read and check the rows only
    std::vector<std::string> ignored_columns;
    bool new_codes = false;              // draw new codes for the devices the journal knows
    bool no_new_codes = false;           // refuse every change of a journaled code
    bool allow_duplicate_codes = false;  // rows may share a given setup code
    RandomU32 random;                    // the source of generated codes; empty: the secure one
    char separator = ',';                // between the CSV's fields
    // Each device's file merged with a firmware and in a format: read once
    // per run, each row's base checked against the firmware's layout
    // before anything is written.
    FlashArguments flash;
};

// What a run did, for the summary line (or a machine-readable form of it).
// A dry run fills rows and failed (its bad rows) alone.
struct BatchSummary {
    std::string dir;
    size_t rows = 0;
    size_t written = 0;
    size_t kept = 0;
    size_t failed = 0;
    size_t not_run = 0;
    size_t stale = 0;      // files that look like images of an earlier run, of no row
    size_t new_codes = 0;  // devices whose label must be reprinted (a new code or setup ID)
    size_t remade = 0;     // images made again with their journaled codes: labels stay right
    double seconds = 0;
    bool interrupted = false;
    bool manifest_written = false;  // manifest.csv holds this run's end
    bool labels_written = false;    // labels.csv holds this run's end
    bool records_written = false;   // both
    std::string manifest;           // their paths, once the run has started its records
    std::string labels;
    std::string record;  // the record value of both files ("RUN.2")
};

// Runs the batch and fills *summary; returns the tool's exit code: 0; 2
// when a row was bad, an image was refused, a file could not be written,
// either record could not be written, the directory holds a file that the
// tool did not write under a name it would replace, or standard output or
// error could not be written; 3 when the random source failed (a setup
// code or a salt could not be drawn; the records are written as for a
// failed row); 130 after an interrupt. Callable more than once in a
// process: it keeps no state between calls.
int run_batch(const BatchOptions& options, BatchSummary* summary);

// The summary on standard output, a line or a JSON object
// (run_summary.h); false if it could not be written.
[[nodiscard]] bool print_batch_summary(const BatchSummary& summary, bool json);

}  // namespace statichex_tool
