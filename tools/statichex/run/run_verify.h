// SPDX-License-Identifier: MIT
// statichex verify DIR: certifies a production run's directory against its
// manifest.csv, labels.csv and, when given, the devices CSV.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace statichex_tool {

struct VerifyRunOptions {
    std::string dir;
    std::string devices;  // the devices CSV, or empty
    std::vector<std::string> ignored_columns;
    char separator = ',';                // between the devices CSV's fields
    unsigned jobs = 0;                   // 0: one per core
    bool allow_duplicate_codes = false;  // as the run was given it
    std::string owner;                   // the run's account (--owner); empty: the verifying user
    bool no_owner_check = false;         // a copy without owners (vfat): owners and modes unchecked
    // When set, raising it stops the checks early (a host's interrupt):
    // check_run_directory then returns EXIT_INTERRUPTED with no report.
    const std::atomic<bool>* cancel = nullptr;
};

// What verify DIR found: one line per problem, naming the file, and the
// summary line.
struct VerifyRunReport {
    std::vector<std::string> problems;
    std::string summary;
    size_t checked = 0;  // images checked
    size_t failing = 0;  // of them, those with a problem
};

// The checks of run_verify_directory below without its output: fills
// *report with the lines it would print and returns its status, 0, 1 or 2
// (the reason then said as "statichex: verify: ..."), or 130 when
// cancelled.
int check_run_directory(const VerifyRunOptions& options, VerifyRunReport* report);

// Prints one line per problem on standard output, naming the file, then a
// summary. A run checks only when it is complete: every row of the
// manifest written or kept and its image checking (present, SHA-256,
// layout, the manifest's setup ID and UUID, the verifier recomputed for the
// stored code, that code the one in labels.csv and the one journal.csv
// holds for its device); every line of labels.csv a listed image's, from
// the same write as the manifest; journal.csv undamaged; with devices,
// every row of the CSV held by an image with its values; no image of no row
// and no temporary file of a killed run left, and no run in progress; the
// directory and its path trusted for the run's owner (os.h's rule) and
// every file read the owner's own, closed to others, with one link, unless
// no_owner_check. Returns 0 when all of that holds, 1 when not, 2 when the manifest or the CSV
// cannot be read or is not the tool's. Keeps no state between calls.
int run_verify_directory(const VerifyRunOptions& options);

}  // namespace statichex_tool
