// statichex batch: one image per row of a devices CSV, for a production run.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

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
};

// What a run did, for the summary line (or a machine-readable form of it).
struct BatchSummary {
    std::string dir;
    size_t rows = 0;
    size_t written = 0;
    size_t kept = 0;
    size_t failed = 0;
    size_t not_run = 0;
    size_t stale = 0;  // files that look like images of an earlier run, of no row
    double seconds = 0;
    bool interrupted = false;
    bool records_written = false;  // manifest.csv and labels.csv hold this run
    std::string manifest;          // their paths
    std::string labels;
};

// Runs the batch and fills *summary; returns the tool's exit code: 0; 2
// when a row was bad, an image was refused, a file could not be written or
// the records could not be written; 130 after an interrupt.
int run_batch(const BatchOptions& options, BatchSummary* summary);

// The summary on standard output, a line or a JSON object; false if it
// could not be written.
bool print_batch_summary(const BatchSummary& summary, bool json);
