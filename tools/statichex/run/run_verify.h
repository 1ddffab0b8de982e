// SPDX-License-Identifier: MIT
// statichex verify DIR: certifies a production run's directory against its
// manifest.csv, labels.csv and, when given, the devices CSV.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "statichex/firmware/read_back.h"

namespace statichex_tool {

struct RecordedRow;
struct StaticImage;

struct VerifyRunOptions {
    std::string dir;
    std::string devices;  // the devices CSV, or empty
    std::vector<std::string> ignored_columns;
    char separator = ',';                // between the devices CSV's fields
    unsigned jobs = 0;                   // 0: one per core
    bool allow_duplicate_codes = false;  // as the run was given it
    std::string owner;                   // the run's account (--owner); empty: the verifying user
    bool no_owner_check = false;         // a copy without owners (vfat): owners and modes unchecked
    // With read_back, the directory of flash dumps to match to the run's
    // devices (check_read_backs) instead of the run's own checks; the base
    // of each device comes from its row. dump_start (a bin dump's first
    // address, default the base), erased (default: the row's fill value,
    // else 0xFF) and dump_format as verify --read-back takes them.
    std::string read_back;
    std::optional<uint32_t> dump_start;
    std::optional<uint8_t> erased;
    DumpFormat dump_format = DumpFormat::detect;
    // When set, raising it stops the checks early (a host's interrupt):
    // check_run_directory then returns EXIT_INTERRUPTED with no report.
    const std::atomic<bool>* cancel = nullptr;
};

// One dump of verify DIR --read-back: the device it was matched to and
// what was found.
struct DumpReport {
    std::string dump;  // its file's name in the dumps' directory
    std::string line;  // its result line, naming the dump and the device
    // The device, as the manifest names it; row empty: no device matched.
    std::string row;
    std::string name;
    std::string file;
    bool earlier = false;        // another salt than the file's: an image from before a remake
    bool code_is_label = false;  // the setup code it holds is the one labels.csv shows
    std::string checked;         // the checks it passed, "layout, verifier, ..."
    std::vector<std::string> problems;  // each a line naming the dump
};

// What verify DIR found: one line per problem, naming the file, and the
// summary line. With read_back, also one report per dump, in name order;
// problems then holds the run's own problems first (run_problems of them),
// then every dump's.
struct VerifyRunReport {
    std::vector<std::string> problems;
    std::string summary;
    size_t checked = 0;  // images checked (with read_back: dumps read)
    size_t failing = 0;  // of them, those with a problem
    std::vector<DumpReport> dumps;
    size_t run_problems = 0;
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

// verify DIR --read-back DUMPS: matches each file of options.read_back to
// the device of the run whose static data it holds and checks it. A dump
// is matched by its salt to the image of a row (read at that row's base),
// or, for a device flashed before its image was made again, by its
// instance UUID (else its setup ID) together with a setup code that
// journal.csv holds for that device and the dump's verifier checks against
// (an earlier image; failing that, by the journaled code alone, to report
// the fields that differ). Each matched dump is checked: the layout read at the
// row's base, the verifier g^x mod N for its salt and code, full exchanges
// with both proofs, its fields the row's, its code the one labels.csv
// shows. Problems: a dump that matches no device or fails a check, two
// dumps of one device (one device read twice, or two devices flashed with
// one image: the tool cannot tell which), a file of DUMPS that is not a
// regular file (a link, a FIFO: refused, never waited on), none in it, the
// run's records, journal or directories untrusted or unreadable.
// Returns as check_run_directory.
int check_read_backs(const VerifyRunOptions& options, VerifyRunReport* report);

// The largest file that a manifest entry's recorded form may have.
size_t recorded_file_size_max(const RecordedRow& entry);

// The static data that entry's file (*content, as read) holds, as the
// manifest records the file's form: the library's own image as it is, or a
// merged, bin or srec file read at the row's base, *content then replaced
// by the static data as the library's own image text. Decoded into *image;
// false with *error ("not a complete image: ...", or the manifest's form
// columns that do not read).
[[nodiscard]] bool decode_recorded_file(const RecordedRow& entry, std::string* content,
                                        StaticImage* image, std::string* error);

}  // namespace statichex_tool
