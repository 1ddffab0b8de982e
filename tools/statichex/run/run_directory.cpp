// SPDX-License-Identifier: MIT
#include "statichex/run/run_directory.h"
#include "platform/platform.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "statichex/common/input.h"
#include "statichex/common/secrets.h"
#include "statichex/image/static_image.h"
#include "statichex/pairing/image_check.h"
#include "statichex/run/name_index.h"

namespace statichex_tool {

bool open_output_directory(const std::string& dir, const Reporter& report, OsRunDirectory* run) {
    std::string error;
    if (!os_open_run_directory(dir, run, &error)) {
        (void)os_reason(&error);
        report.error(error);
        return false;
    }
    if (run->readable_by_others) {
        report.warning(concat(redacted(dir),
                              " is open to other users; images hold secrets (chmod 700 ",
                              redacted(dir), ")"));
    }
    // Done only once the open above has locked the directory: without the lock, these temporaries
    // could belong to a run that is still writing them.
    const int removed = os_remove_stale_temporaries(*run);
    // A note, not a warning: nothing is wrong now.
    if (removed > 0) {
        report.note(concat("removed ", removed,
                           removed == 1 ? " temporary file" : " temporary files",
                           " of an interrupted run"));
    }
    return true;
}

bool read_earlier_records(const OsRunDirectory& dir, const Reporter& report,
                          EarlierRecords* earlier, bool names) {
    std::string error;
    // The names flag goes through unchanged. A missing manifest counts as a normal first run, not
    // as an error.
    const RecordRead manifest = read_earlier_manifest(dir, earlier, &error, names);
    // labels.csv is probed only when the manifest passed. Otherwise labels repeats the manifest's
    // result, so error still holds the manifest's message when the loop below reports it, and the
    // report comes once, since the loop returns at the first bad record.
    const RecordRead labels = manifest == RecordRead::ok || manifest == RecordRead::missing
                                  ? probe_labels(dir, &error)
                                  : manifest;
    for (const RecordRead r : {manifest, labels}) {
        if (r == RecordRead::foreign || r == RecordRead::not_own) {
            report.error(concat(redacted(error),
                                "; nothing written: statichex never replaces a file that it did "
                                "not write (move it away, or give another --output directory)"));
            return false;
        }
        if (r == RecordRead::unreadable) {
            report.error(concat(composed(error), "; nothing written"));
            return false;
        }
    }
    return true;
}

namespace {

// Whether name is a file name that image_file_name gives a row of this
// name, whatever its number and copy.
bool named_for(std::string file, const std::string& name) {
    // The row number is irrelevant, so 0 serves: both names lose their leading digits before they
    // are compared. The extension is brought to .hex first, so a file in another format matches
    // too.
    const std::string want = image_file_name(0, name);  // "0000-name.hex"
    file = with_image_extension(file, ".hex");
    const auto rest = [](const std::string& f) {
        // A string of digits alone gives npos, which min cuts to the size, so the result is empty
        // instead of substr throwing.
        return f.substr(std::min(f.find_first_not_of("0123456789"), f.size()));
    };
    const std::string tail = rest(want);                       // "-name.hex"
    const std::string stem = tail.substr(0, tail.size() - 4);  // "-name"
    const std::string have = rest(file);
    if (have == tail) return true;
    // The 5 is the dash before the copy number plus the four characters of ".hex"; a name no
    // longer than that has no digit between them and is refused.
    if (have.rfind(stem + "-", 0) != 0 || have.size() <= stem.size() + 5) return false;
    // With name dev3, "0012-dev3-2.hex" leaves "-dev3-2.hex" (11 characters) and the stem "-dev3"
    // (5), so copy is the 11 - 5 - 5 = 1 character at 6, "2". The same file also fits a device
    // named dev3-2, so a match is only a candidate: plan_ledger checks the content before it takes
    // the file.
    const std::string copy = have.substr(stem.size() + 1, have.size() - stem.size() - 5);
    return copy.find_first_not_of("0123456789") == std::string::npos && have.ends_with(".hex");
}

// The folded file names that the ledger's rows hold so far, as a flat
// table of row numbers hashed by name: a few bytes a row where a set of the
// names would take about 90. Each row adds at most one name, so the table
// is sized once for all of them.
class TakenNames {
   public:
    explicit TakenNames(const std::vector<LedgerRow>& ledger) : ledger_(ledger) {
        // The size is a power of two, as the probes wrap with a mask, and at least twice the rows
        // plus 2: 100 rows need 202 and get 256 slots. With at most one entry a row, the table
        // stays under half full, so every probe reaches an EMPTY slot and ends.
        size_t size = 16;
        while (size < 2 * ledger.size() + 2) size <<= 1;
        slots_.assign(size, EMPTY);
    }

    // Linear probing: names with different hashes may share a run of slots, so each candidate's
    // name is folded again from the ledger and compared in full. folded_name must already be
    // folded and carry the run's extension, as the ledger's names do.
    bool contains(const std::string& folded_name) const {
        for (size_t s = slot(folded_name);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == EMPTY) return false;
            if (folded(std::string(ledger_[slots_[s]].file())) == folded_name) return true;
        }
    }

    // Enters ledger[row].file, which no row holds yet.
    void add(size_t row) {
        // The row's file must be set before this call, since the hash is taken from the ledger.
        // Nothing here detects a duplicate; callers ask contains first.
        size_t s = slot(folded(std::string(ledger_[row].file())));
        while (slots_[s] != EMPTY) s = (s + 1) & (slots_.size() - 1);
        slots_[s] = static_cast<uint32_t>(row);
    }

   private:
    static constexpr uint32_t EMPTY = 0xFFFFFFFF;
    size_t slot(const std::string& folded_name) const {
        return std::hash<std::string>{}(folded_name) & (slots_.size() - 1);
    }

    // Only row numbers are stored, so the ledger must outlive the table, and an entered row's file
    // must not change: its slot would no longer fit its hash.
    const std::vector<LedgerRow>& ledger_;
    std::vector<uint32_t> slots_;
};

}  // namespace

void wipe_priors(std::vector<Prior>* prior) {
    for (Prior& p : *prior) secure_wipe(&p.code, sizeof p.code);
}

// Four passes hand out names in falling order of claim: the journal's file, the matching earlier
// manifest line's, a file in the directory that holds the row's values, then a fresh name. Each
// pass skips rows that already have a file and enters what it gives in taken, so no two rows share
// one. The ledger and prior both keep the index of rows.
std::vector<LedgerRow> plan_ledger(const OsRunDirectory& dir, const std::vector<DeviceRow>& rows,
                                   const EarlierRecords& earlier, const Journal& journal,
                                   const DeviceIds& ids, std::string_view extension,
                                   std::vector<Prior>* prior) {
    std::vector<LedgerRow> ledger(rows.size());
    prior->assign(rows.size(), Prior{});
    // Names as folded() (on Windows 0003-dev3.hex and 0003-Dev3.hex are one
    // file) and in the run's format: a device's file keeps its name when the
    // run writes another format, 0003-dev3.hex becoming 0003-dev3.bin.
    const auto named = [extension](std::string_view file) {
        return folded(with_image_extension(std::string(file), extension));
    };
    const NameIndex listed(earlier.size(), [&](size_t e) { return named(earlier.file(e)); });
    const NameIndex journaled_files(journal.devices().size(), [&](size_t j) {
        return named(journal.file_of(journal.devices()[j]));
    });
    // Either the status says that the line's row has an image, or the record itself marks it as
    // issued; one of the two is enough.
    const auto issued = [&earlier](size_t e) {
        const std::optional<RowStatus> status = earlier.status(e);
        return (status && row_has_image(*status)) || earlier.issued(e);
    };
    const auto from_earlier = [&](size_t i, size_t e) {
        Prior& p = (*prior)[i];
        p.listed = true;
        // Or-ed, not assigned: a journaled device is already issued, and an earlier line that says
        // otherwise must not undo that.
        p.issued = p.issued || issued(e);
        p.earlier = static_cast<uint32_t>(e);
    };
    const std::vector<size_t> match = match_recorded_rows(rows, earlier);
    TakenNames taken(ledger);
    for (size_t i = 0; i < rows.size(); ++i) {
        const DeviceRow& d = rows[i];
        LedgerRow& l = ledger[i];
        l.row = d.row;
        l.set_name(d.name());
        l.set_setup_id(d.setup_id());
        if (d.uuid) l.uuid = format_uuid(*d.uuid);
        // The identifying fields are filled in before this test, so a bad row still shows its name
        // and setup ID in the ledger. It takes no earlier file, but the last pass names one for
        // it.
        if (!d.valid) {
            l.status = RowStatus::failed;
            l.reason = d.reason;
            continue;
        }
        l.key = row_key(d);
        const JournaledDevice* j = journal.find(ids[i]);
        if (j == nullptr) continue;
        const std::string file(journal.file_of(*j));
        Prior& p = (*prior)[i];
        p.journaled = p.issued = true;
        p.pending = j->pending;
        p.code = j->setup_code;
        p.setup_id_changed = journal.setup_id_of(*j) != d.setup_id();
        l.issued = true;
        // The journal's facts are kept in prior even when its file name can't be used, because it
        // has no image name's form or another row took it first. The row then goes on to the later
        // passes, still known as journaled.
        if (!looks_like_image_file_name(file) || taken.contains(named(file))) continue;
        l.set_file(with_image_extension(file, extension));
        taken.add(i);
        if (const size_t e = listed.find(named(file)); e != NameIndex::NONE) from_earlier(i, e);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& l = ledger[i];
        // Matches were computed for every row, so those of rows that the journal has already
        // placed are dropped here.
        if (!rows[i].valid || !l.file().empty() || match[i] == NO_ENTRY) continue;
        const std::string file(earlier.file(match[i]));
        // A name that the journal assigns to a device is refused here even if no row of this run
        // has that device: its file must stay free for it.
        if (!looks_like_image_file_name(file) || journaled_files.contains(named(file)) ||
            taken.contains(named(file))) {
            continue;
        }
        l.set_file(with_image_extension(file, extension));
        taken.add(i);
        from_earlier(i, match[i]);
        l.issued = (*prior)[i].issued;
    }
    // The directory is listed only for rows that still have no file: in a
    // rerun of the same CSV, none.
    std::vector<std::string> names;
    std::string error;
    const bool unplaced = std::any_of(rows.begin(), rows.end(), [&](const DeviceRow& d) {
        // any_of passes references into rows itself, so the distance from rows.data() is the row's
        // index.
        return d.valid && ledger[static_cast<size_t>(&d - rows.data())].file().empty();
    });
    // A failed listing does not stop the plan: with no names to try, the rows get fresh ones
    // below.
    if (unplaced && !os_list(dir, &names, &error)) names.clear();
    // Sorted so that the file chosen among several that fit does not depend on the order in which
    // the system lists them.
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& l = ledger[i];
        if (!rows[i].valid || !l.file().empty()) continue;
        for (const std::string& name : names) {
            // The tests on the name come first, as they are cheap; a file is read only when its
            // name could be this row's.
            if (taken.contains(named(name)) || journaled_files.contains(named(name)) ||
                !looks_like_image_file_name(name) || !named_for(name, std::string(l.name()))) {
                continue;
            }
            std::string content;
            ImageFacts facts;
            std::string why;
            const bool holds =
                os_read_at(dir, name, IMAGE_MAX_SIZE, &content, &error) &&
                check_image(content, rows[i].request(), {rows[i].code_given, false}, &facts, &why);
            // Wiped before the result is looked at, so that an image that does not fit leaves no
            // secrets in memory either.
            wipe_string(&content);
            if (!holds) continue;
            l.set_file(with_image_extension(name, extension));
            taken.add(i);
            // The manifest may list this file although its line did not match the row's values;
            // the row then takes over that line's issued state.
            if (const size_t e = listed.find(named(name)); e != NameIndex::NONE) {
                from_earlier(i, e);
                l.issued = (*prior)[i].issued;
            }
            break;
        }
    }
    // This pass includes the rows that are not valid. If row 3, dev3, has changed values, the old
    // file's name is still in listed, so the next copy number is tried and the old image stays.
    // The name is not checked against the disk here; files_are_ours looks at what lies under it.
    for (size_t i = 0; i < ledger.size(); ++i) {
        LedgerRow& l = ledger[i];
        for (unsigned copy = 1; l.file().empty(); ++copy) {
            const std::string name = image_file_name(l.row, std::string(l.name()), copy, extension);
            const std::string f = named(name);
            // An earlier row's or a known device's file is replaced only by it.
            if (!taken.contains(f) && !listed.contains(f) && !journaled_files.contains(f)) {
                l.set_file(name);
                taken.add(i);
            }
        }
    }
    return ledger;
}

bool files_are_ours(const OsRunDirectory& dir, const std::vector<DeviceRow>& rows,
                    const std::vector<LedgerRow>& ledger, const std::vector<Prior>& prior,
                    const Reporter& report) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        const std::string file = std::string(ledger[i].file());
        const std::string path = join_path(dir.path, file);
        const OsFileKind kind = os_kind_at(dir, file);
        if (kind == OsFileKind::missing) continue;
        // For a regular file, a listing or a journal entry is enough without reading it, so a
        // damaged image of an earlier run can still be replaced. A link or directory is refused
        // even when listed.
        bool ours = kind == OsFileKind::regular && (prior[i].listed || prior[i].journaled);
        if (kind == OsFileKind::regular && !ours) {
            std::string content;
            const WipeOnExit wipe(&content);
            StaticImage image;
            ImageFault fault;
            std::string error;
            // A file that can't be read counts as not ours, so doubt stops the run instead of
            // replacing it.
            ours = os_read_at(dir, file, IMAGE_MAX_SIZE, &content, &error) &&
                   decode_static_image(content, &image, &fault) == ImageLoad::ok;
        }
        if (!ours) {
            report.error(concat(redacted(path), " is not an image that statichex wrote (row ",
                                rows[i].row,
                                "'s file name); nothing written: statichex never replaces a file "
                                "that it did not write (move it away, or give another --output "
                                "directory)"));
            return false;
        }
    }
    return true;
}

size_t report_stale_images(const OsRunDirectory& dir, const std::vector<LedgerRow>& ledger,
                           const Reporter& report) {
    // Only the names that no row holds are listed: a directory of every
    // row's image is not held beside the rows.
    const NameIndex files(ledger.size(),
                          [&ledger](size_t i) { return folded(std::string(ledger[i].file())); });
    std::vector<std::string> names;
    std::string error;
    // Names are compared with their own extensions, unlike in plan_ledger: when 0003-dev3.hex
    // becomes 0003-dev3.bin, the old .hex file is reported as stale.
    const auto stale_name = [&files](const std::string& name) {
        return looks_like_image_file_name(name) && !files.contains(folded(name));
    };
    // A failed listing only warns, so a result of 0 can also mean that the directory was not
    // looked at.
    if (!os_list(dir, &names, &error, stale_name)) {
        (void)os_reason(&error);
        report.warning(error);
        return 0;
    }
    std::sort(names.begin(), names.end());
    size_t stale = 0;
    for (const std::string& name : names) {
        if (!looks_like_image_file_name(name) || files.contains(folded(name))) continue;
        // Links and directories under an image's name are neither reported nor counted.
        if (os_kind_at(dir, name) != OsFileKind::regular) continue;
        report.warning(concat(redacted(join_path(dir.path, name)),
                              " belongs to no row of this run (an earlier run's image of a row "
                              "that is gone or changed?); left in place"));
        ++stale;
    }
    return stale;
}

}  // namespace statichex_tool
