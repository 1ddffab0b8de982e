// SPDX-License-Identifier: MIT
// A batch run's directory before the first image: opened, locked and held,
// its earlier records read, and each row given its file there.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/journal.h"
#include "statichex/run/run_ledger.h"

namespace statichex_tool {

// Closes a held directory when the scope ends, on every path out of it.
class HeldDirectory {
   public:
    HeldDirectory() = default;
    ~HeldDirectory() { os_close_directory(&directory_); }
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    OsRunDirectory* get() { return &directory_; }

   private:
    OsRunDirectory directory_;
};

// Opens the output directory (creating it owner-only), refuses one that
// another user could change, and locks it, so that two runs never write
// into it at once and every file of the run is reached through the held
// directory; then removes a killed run's temporaries (they may hold
// complete images or labels: secrets). False, after saying why, when it
// cannot be opened.
[[nodiscard]] bool open_output_directory(const std::string& dir, const Reporter& report,
                                         OsRunDirectory* run);

// The directory's earlier manifest, or none; its lines' names only with
// names (read_earlier_manifest). False, after saying why, when a record
// there is not one that the tool wrote: it is never replaced.
[[nodiscard]] bool read_earlier_records(const OsRunDirectory& dir, const Reporter& report,
                                        EarlierRecords* earlier, bool names);

// What the directory's earlier records say about a row's device and the
// file it is given.
struct Prior {
    bool listed = false;  // an earlier manifest names this file
    bool issued = false;  // a labels.csv may have shown the code of its image
    // The journal (or, in a directory from before it, the last labels.csv)
    // knows the code the device's label shows: code, with a setup ID that
    // is not the row's when setup_id_changed (the journal's entry for the
    // device holds the one its label shows).
    bool journaled = false;
    bool setup_id_changed = false;
    bool seeded = false;   // known from labels.csv only: to be journaled
    bool pending = false;  // a new code announced, no run finished since
    uint32_t code = 0;     // a secret: wipe_priors
    // The earlier manifest's line that lists the file (its index among the
    // records plan_ledger was given), or NO_EARLIER; 32 bits reach, as a
    // manifest is at most 256 MiB.
    static constexpr uint32_t NO_EARLIER = UINT32_MAX;
    uint32_t earlier = NO_EARLIER;
};

// Wipes the codes that priors hold.
void wipe_priors(std::vector<Prior>* prior);

// Gives each row its file. A row whose values an earlier manifest lists
// keeps that row's file (so a code on a printed label stays with its
// device whatever rows are inserted, removed or moved); rows with identical
// values are matched in their order. A row that no manifest lists (left
// out of the CSV for a run, then put back) takes a file named for it that
// no other row has and that holds its values. Every other row gets a name
// from its number and name that no earlier row uses.
// A device that the journal knows (its identity in ids) keeps its
// journaled file, whatever its row's number, name or values now; no other
// row is ever given a file that the journal assigns to a device. Names
// carry extension, the run's format's: a file of an earlier run in another
// format gives its name with this extension.
std::vector<LedgerRow> plan_ledger(const OsRunDirectory& dir, const std::vector<DeviceRow>& rows,
                                   const EarlierRecords& earlier, const Journal& journal,
                                   const DeviceIds& ids, std::string_view extension,
                                   std::vector<Prior>* prior);

// Whether every row's file may be replaced: a file an earlier manifest
// lists, or one that reads as a static-data image. Anything else under an
// image's name (another program's file, a link, a directory) stops the
// run: false, after saying which file.
[[nodiscard]] bool files_are_ours(const OsRunDirectory& dir, const std::vector<DeviceRow>& rows,
                                  const std::vector<LedgerRow>& ledger,
                                  const std::vector<Prior>& prior, const Reporter& report);

// Warns of the files in dir that look like images but belong to no row of
// this run (an earlier run's row that is gone from the CSV, or whose values
// changed), and returns how many. Names compare as folded() ones: on
// Windows two names that differ in case are one file. They are never removed: only the user
// knows what they are.
size_t report_stale_images(const OsRunDirectory& dir, const std::vector<LedgerRow>& ledger,
                           const Reporter& report);

}  // namespace statichex_tool
