// statichex batch: one image per row of a devices CSV, for a production run.
#pragma once

#include <string>

struct BatchOptions {
    std::string devices;  // the CSV
    std::string dir;      // where images and the manifest go
    unsigned jobs = 0;    // worker threads; 0: one per core
    bool keep_going = false;
    bool force = false;
    bool quiet = false;         // no progress output
    bool print_summary = true;  // the summary line on standard output
};

// Runs the batch; returns the tool's exit code (0, or 2 when a row was bad,
// an image was refused or a file could not be written).
int run_batch(const BatchOptions& options);
