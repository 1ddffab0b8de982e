// statichex verify DIR: checks a production run's directory against its
// manifest.csv, labels.csv and, when given, the devices CSV.
#pragma once

#include <string>
#include <vector>

struct VerifyRunOptions {
    std::string dir;
    std::string devices;  // the devices CSV, or empty
    std::vector<std::string> ignored_columns;
    unsigned jobs = 0;  // 0: one per core
};

// Prints one line per problem on standard output, naming the file, then a
// summary. Returns 0 when every check passes, 1 when one fails, 2 when the
// manifest or the CSV cannot be read.
int run_verify_directory(const VerifyRunOptions& options);
