// SPDX-License-Identifier: MIT
#include "statichex/run/run_records.h"

#include "platform/platform.h"
#include "statichex/os/os.h"

namespace statichex_tool {

bool start_records(const BatchOptions& o, const std::vector<LedgerRow>& ledger, unsigned jobs,
                   const std::string& room, const std::string& record, const Reporter& report) {
    // The room is a temporary file sized for the finished records, given
    // back just before they are written: a disk that the images fill still
    // takes them. Without --keep-going, at most the writes in flight fail,
    // one per worker, each with a reason.
    std::string error;
    const size_t size = ledger_room(ledger, o.keep_going ? ledger.size() : 2 * size_t{jobs},
                                    o.dir.size() + (o.no_new_codes ? 360 : 160));
    if (!os_write_file_atomically(room, std::string(size, '\0'), &error)) {
        report.error(concat("cannot write into ", o.dir, " (room for the run's records): ", error,
                            "; nothing written"));
        return false;
    }
    // Before the first image is touched, the records say that no row has
    // run: a run that dies from here on leaves records that are true.
    // labels.csv first: while it still lists an earlier run's codes, the
    // manifest stays the earlier one too, which lists those codes' images.
    LedgerWrite w;
    write_ledger(o.dir, ledger, record, true, &w);
    if (w.labels && w.manifest) return true;
    const std::string labels = join_path(o.dir, LABELS_NAME);
    const std::string manifest = join_path(o.dir, MANIFEST_NAME);
    if (!w.labels) {
        report.error(concat(w.labels_error, "; nothing written (", manifest, " and ", labels,
                            " are as they were)"));
    } else {
        report.error(concat(w.manifest_error, "; ", labels,
                            " replaced by one that lists no image, ", manifest,
                            " is as it was; no image written"));
    }
    os_remove_file(room);
    return false;
}

namespace {

std::string path_or_not(const std::string& path, bool written) {
    return concat(path, written ? " written" : " NOT written");
}

}  // namespace

bool finish_records(const BatchOptions& o, std::vector<LedgerRow>& ledger, const std::string& room,
                    const std::string& record, const Reporter& report, BatchSummary* summary) {
    std::string error;
    // The images' renames reach the disk before the records that list them.
    if (!os_sync_directory(o.dir, &error)) report.error(error);
    for (LedgerRow& l : ledger) {
        switch (l.status) {
            case RowStatus::written:
                ++summary->written;
                break;
            case RowStatus::kept:
                ++summary->kept;
                break;
            case RowStatus::failed:
                ++summary->failed;
                break;
            case RowStatus::not_run:
                ++summary->not_run;
                break;
        }
        // From this write on, labels.csv shows the code of every image.
        if (row_has_image(l.status)) l.issued = true;
    }
    os_remove_file(room);
    LedgerWrite w;
    write_ledger(o.dir, ledger, record, false, &w);
    summary->labels_written = w.labels;
    summary->manifest_written = w.manifest;
    summary->records_written = w.labels && w.manifest;
    summary->record = record;
    const bool flushed = os_sync_directory(o.dir, &error);
    if (!flushed) report.error(concat(error, ": the records may not survive a crash"));
    if (!w.labels || !w.manifest) {
        const std::string both =
            concat(w.labels ? "" : w.labels_error, !w.labels && !w.manifest ? "; " : "",
                   w.manifest ? "" : w.manifest_error);
        report.error(concat(both, "; ", path_or_not(summary->labels, w.labels), ", ",
                            path_or_not(summary->manifest, w.manifest),
                            ". A file NOT written is still the one written at the start of this "
                            "run, which lists no image or code: run batch again to write it "
                            "(complete images are kept)"));
    }
    for (LedgerRow& l : ledger) secure_wipe(&l.setup_code, sizeof l.setup_code);
    return flushed;
}

}  // namespace statichex_tool
