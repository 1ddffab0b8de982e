// SPDX-License-Identifier: MIT
#include "statichex/run/run_records.h"

#include <algorithm>
#include <span>

#include "platform/platform.h"
#include "statichex/os/os.h"
#include "statichex/run/journal.h"

namespace statichex_tool {

namespace {

// The rooms held back beside the manifest's (room): labels.csv's, and the
// journal's lines', given back just before those lines are appended.
std::string labels_room(const std::string& room) { return room + "-labels"; }
std::string journal_room(const std::string& room) { return room + "-journal"; }
// The rooms of the records that the start of a run writes, which list no
// image.
LedgerRooms start_rooms(const std::string& room) {
    return {room + "-start-labels", room + "-start-manifest"};
}

void remove_rooms(const OsRunDirectory& dir, const std::string& room) {
    os_remove_at(dir, room);
    os_remove_at(dir, labels_room(room));
    os_remove_at(dir, journal_room(room));
    const LedgerRooms start = start_rooms(room);
    os_remove_at(dir, start.labels);
    os_remove_at(dir, start.manifest);
}

// Bytes for one issued line per row, and a block for file systems that
// allocate whole blocks.
size_t journal_room_size(const std::vector<LedgerRow>& ledger) {
    size_t size = 4096;
    for (const LedgerRow& l : ledger)
        size += journal_line_size_max(std::string(l.name()), l.file(), l.setup_id());
    return size;
}

}  // namespace

bool start_records(const BatchOptions& o, const OsRunDirectory& dir,
                   const std::vector<LedgerRow>& ledger, unsigned jobs, const std::string& room,
                   const std::string& record, const Reporter& report) {
    // The rooms are temporary files sized for the finished records, which
    // are written into them at the end (os_write_from_room_at), and for the
    // journal's lines: a disk that the images fill still takes them.
    // Without --keep-going, at most the writes in flight fail, one per
    // worker, each with a reason.
    std::string error;
    const LedgerRoom size = ledger_room(ledger, o.keep_going ? ledger.size() : 2 * size_t{jobs},
                                        o.dir.size() + (o.no_new_codes ? 360 : 160));
    // Zeros a piece at a time from one static block, never written (the
    // system's zero pages, no heap): a room is as large as the record it
    // holds, a few hundred bytes a row, and is not held in memory beside
    // the rows.
    const auto write_room = [&](const std::string& name, size_t bytes) {
        constexpr size_t PIECE = 1u << 20;
        static char zeros[PIECE];
        const size_t first = std::min(bytes, PIECE);
        if (!os_write_at(dir, name, std::span<const char>(zeros, first), &error)) return false;
        bool created = false;
        for (size_t done = first; done < bytes; done += PIECE) {
            const std::span<const char> piece(zeros, std::min(bytes - done, PIECE));
            if (!os_append_own_at(dir, name, done, piece, &created, &error)) return false;
        }
        return true;
    };
    // The records that list no image take space of their own as well: each
    // is written beside the earlier file it replaces, which is freed only
    // by the rename. Their rooms are taken here, at their exact sizes,
    // before anything is replaced: a manifest that found no space once
    // labels.csv had been replaced would leave the earlier run's images
    // listed beside a labels.csv without their codes. Written over its
    // room, each takes no further space.
    const LedgerRooms start = start_rooms(room);
    if (!write_room(room, size.manifest) || !write_room(labels_room(room), size.labels) ||
        !write_room(journal_room(room), journal_room_size(ledger)) ||
        !write_room(start.labels, labels_text_size(ledger, record)) ||
        !write_room(start.manifest, manifest_text_size(ledger, record))) {
        remove_rooms(dir, room);
        report.error(concat("cannot write into ", redacted(o.dir),
                            " (room for the run's records): ", redacted(error),
                            "; nothing written"));
        return false;
    }
    // Both records must be replaceable before either is replaced: on
    // Windows a spreadsheet holding manifest.csv would otherwise leave a
    // labels.csv without a code beside the old manifest.
    for (const char* name : {LABELS_NAME, MANIFEST_NAME}) {
        if (!os_can_replace_at(dir, name, &error)) {
            report.error(concat(redacted(error), "; nothing written"));
            remove_rooms(dir, room);
            return false;
        }
    }
    // Before the first image is touched, the records say that no row has
    // run: a run that dies from here on leaves records that are true.
    // labels.csv first: while it still lists an earlier run's codes, the
    // manifest stays the earlier one too, which lists those codes' images.
    LedgerWrite w;
    write_ledger(dir, ledger, record, true, &w, &start);
    if (w.labels && w.manifest) return true;
    const std::string labels = join_path(o.dir, LABELS_NAME);
    const std::string manifest = join_path(o.dir, MANIFEST_NAME);
    if (!w.labels) {
        report.error(concat(composed(w.labels_error), "; nothing written (", redacted(manifest),
                            " and ", redacted(labels), " are as they were)"));
    } else {
        report.error(concat(composed(w.manifest_error), "; ", redacted(labels),
                            " replaced by one that lists no image, ", redacted(manifest),
                            " is as it was; no image written"));
    }
    remove_rooms(dir, room);
    return false;
}

namespace {

std::string path_or_not(const std::string& path, bool written) {
    return concat(redacted(path), written ? " written" : " NOT written");
}

}  // namespace

namespace {

// The rows whose codes the final labels.csv shows and the journal does
// not hold as their devices' last entries (that code, setup ID, file and
// key): every row with an image but those.
std::vector<uint32_t> issued_rows(const std::vector<LedgerRow>& ledger,
                                  const RowsJournal& journal) {
    const auto needs_line = [&](size_t i) {
        const LedgerRow& l = ledger[i];
        if (!row_has_image(l.status)) return false;
        const Journal& known = journal.journal;
        const JournaledDevice* j = known.find(journal.ids[i]);
        if (j == nullptr) return true;
        return j->setup_code != l.setup_code || known.setup_id_of(*j) != l.setup_id() ||
               known.file_of(*j) != l.file() || known.key_of(*j) != l.key;
    };
    std::vector<uint32_t> rows;
    for (size_t i = 0; i < ledger.size(); ++i) {
        if (needs_line(i)) rows.push_back(static_cast<uint32_t>(i));
    }
    return rows;
}

}  // namespace

bool finish_records(const OsRunDirectory& dir, const BatchOptions& o,
                    std::vector<LedgerRow>& ledger, std::vector<Prior>& prior, RowsJournal& journal,
                    const std::string& room, const std::string& record, const Reporter& report,
                    BatchSummary* summary) {
    std::string error;
    summary->labels = join_path(o.dir, LABELS_NAME);
    summary->manifest = join_path(o.dir, MANIFEST_NAME);
    summary->record = record;
    const std::string not_durable = concat(": ", redacted(summary->labels), " and ",
                                           redacted(summary->manifest), " are not durable");
    // The images' renames reach the disk before the records that list them.
    bool durable = os_sync(dir, &error);
    if (!durable)
        report.error(concat(redacted(error), composed(not_durable), " (a crash could lose them)"));
    for (size_t i = 0; i < ledger.size(); ++i) {
        LedgerRow& l = ledger[i];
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
        if (prior[i].journaled) l.issued = true;
    }
    // The priors are not held from here on: the ledger holds all that the
    // records need.
    wipe_priors(&prior);
    std::vector<Prior>().swap(prior);
    // Every code labels.csv is about to show is in the journal first, its
    // lines made one at a time from the ledger.
    os_remove_at(dir, journal_room(room));
    std::vector<uint32_t> issued = issued_rows(ledger, journal);
    const bool journaled = append_journal(
        dir, issued.size(),
        [&](size_t k) {
            const LedgerRow& l = ledger[issued[k]];
            return JournalLine{journal.ids[issued[k]], l.file(),     l.key,
                               l.setup_id(),           l.setup_code, JournalEvent::issued};
        },
        record, &journal.journal, &error);
    // Nor are the identities and the journal's entries, before the records'
    // texts are built: the journal takes only a finished line from here on.
    std::vector<uint32_t>().swap(issued);
    journal.ids.clear();
    journal.journal.forget_entries();
    if (!journaled) {
        remove_rooms(dir, room);
        report.error(concat(redacted(error), "; ", composed(path_or_not(summary->labels, false)),
                            ", ", composed(path_or_not(summary->manifest, false)),
                            ": they are still the ones written at the start of this run, which "
                            "list no image or code: run batch again (complete images are kept)"));
        for (LedgerRow& l : ledger) secure_wipe(&l.setup_code, sizeof l.setup_code);
        return false;
    }
    for (LedgerRow& l : ledger) {
        // From this write on, labels.csv shows the code of every image.
        if (row_has_image(l.status)) l.issued = true;
    }
    // Each record is written into its room: the space held back for it is
    // given up only as it is filled.
    LedgerWrite w;
    const LedgerRooms rooms{labels_room(room), room};
    write_ledger(dir, ledger, record, false, &w, &rooms);
    remove_rooms(dir, room);
    summary->labels_written = w.labels;
    summary->manifest_written = w.manifest;
    summary->records_written = w.labels && w.manifest;
    if (!os_sync(dir, &error)) {
        durable = false;
        report.error(concat(redacted(error), composed(not_durable), " (a crash could lose them)"));
    }
    if (!w.labels || !w.manifest) {
        const std::string both =
            concat(composed(w.labels ? "" : w.labels_error), !w.labels && !w.manifest ? "; " : "",
                   composed(w.manifest ? "" : w.manifest_error));
        report.error(concat(composed(both), "; ", composed(path_or_not(summary->labels, w.labels)),
                            ", ", composed(path_or_not(summary->manifest, w.manifest)),
                            ". A file NOT written is still the one written at the start of this "
                            "run, which lists no image or code: run batch again to write it "
                            "(complete images are kept)"));
    }
    for (LedgerRow& l : ledger) secure_wipe(&l.setup_code, sizeof l.setup_code);
    return durable && summary->records_written;
}

}  // namespace statichex_tool
