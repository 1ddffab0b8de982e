// SPDX-License-Identifier: MIT
#include "statichex/run/run_batch.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "statichex/common/report.h"
#include "statichex/firmware/device_file.h"
#include "statichex/firmware/flash_image.h"
#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/journal.h"
#include "statichex/run/progress.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/run_records.h"
#include "statichex/run/run_rows.h"
#include "statichex/run/run_summary.h"
#include "statichex/run/sha256.h"
#include "statichex/run/workers.h"

namespace statichex_tool {

namespace {

// A dry run's end: its count on standard output, and bad rows fail it.
int finish_dry_run(const BatchOptions& o, size_t rows, size_t bad, const Reporter& report) {
    // Without a summary, output lost earlier still counts: the stream keeps it.
    const bool printed = !o.print_summary || report.print(dry_run_summary(rows, bad, o.json));
    if (!printed || std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report.error("cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return bad == 0 ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

// The exit status of a run that has written its final records.
int run_status(const BatchSummary& s, bool flushed, bool random_source_failed,
               const Reporter& report) {
    if (s.interrupted) {
        report.error(concat("interrupted: ", s.written, " written, ", s.kept, " kept, ", s.not_run,
                            " not run",
                            composed(s.failed > 0 ? concat(", ", s.failed, " failed") : ""),
                            "; run again to resume"));
        return EXIT_INTERRUPTED;
    }
    if (random_source_failed) return EXIT_INTERNAL_FAILURE;
    const bool complete = s.failed == 0 && s.not_run == 0;
    const bool recorded = s.records_written && flushed;
    return complete && recorded && !tool_output_failed() ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

// The directory's journal; false, after saying why, when it exists and
// cannot be used: a run must never forget what a label shows.
bool open_journal(const OsRunDirectory& dir, const Reporter& report, Journal* journal) {
    std::string error;
    switch (read_journal(dir, journal, &error)) {
        case JournalRead::missing:
        case JournalRead::ok:
            return true;
        case JournalRead::damaged:
        case JournalRead::unreadable:
            break;
    }
    report.error(concat(redacted(error), "; nothing written"));
    return false;
}

// A directory from before the journal: each row whose earlier image a
// labels.csv of the same write listed takes that line's code as the one
// its label shows. Returns the lines that journal them.
std::vector<JournalLine> seed_from_labels(const OsRunDirectory& dir,
                                          const std::vector<DeviceRow>& rows,
                                          const EarlierRecords& earlier,
                                          const std::vector<LedgerRow>& ledger,
                                          const DeviceIds& ids, std::vector<Prior>* prior) {
    std::vector<JournalLine> lines;
    RecordedLabels labels;
    std::vector<std::string> problems;
    std::string error;
    if (!read_labels(dir, &labels, &problems, &error) || !labels.present) return lines;
    lines.reserve(rows.size());  // never moved: a move would leave copies of the codes
    for (size_t i = 0; i < rows.size(); ++i) {
        Prior& p = (*prior)[i];
        if (!rows[i].valid || !p.listed || p.journaled || p.earlier == Prior::NO_EARLIER) continue;
        const auto label = labels.by_row.find(std::string(earlier.row(p.earlier)));
        if (label == labels.by_row.end() || label->second.record != earlier.record(p.earlier)) {
            continue;
        }
        p.journaled = p.seeded = p.issued = true;
        p.code = label->second.code;
        p.setup_id_changed = false;
        lines.push_back({ids[i], ledger[i].file(), ledger[i].key, rows[i].setup_id(), p.code,
                         JournalEvent::seeded});
    }
    return lines;
}

JournalLine finished_line() {
    JournalLine line;
    line.event = JournalEvent::finished;
    return line;
}

// The rows whose static data the firmware's layout refuses, made bad rows
// and reported; returns how many.
size_t refuse_layouts(const BatchOptions& o, const FlashSetup& flash, std::vector<DeviceRow>* rows,
                      const Reporter& report) {
    if (!flash.merges()) return 0;
    const std::string csv = o.devices == "-" ? "standard input" : o.devices;
    size_t refused = 0;
    for (DeviceRow& d : *rows) {
        if (!d.valid) continue;
        const FlashSpan span =
            static_data_span(d.base, true, static_cast<uint32_t>(d.payload().size()));
        std::string error;
        if (check_layout(*flash.firmware, span, flash.rules, &error)) continue;
        d.valid = false;
        d.reason = concat(composed(error), " (firmware ", redacted(flash.firmware_path), ")");
        report.error(
            concat(composed(source_place(csv, d.line)), ": row ", d.row, ": ", composed(d.reason)));
        ++refused;
    }
    return refused;
}

// The SHA-256 of the firmware merged into every file, empty without one.
std::string firmware_digest(const FlashSetup& flash) {
    std::string firmware_sha256;
    // A digest that cannot be made still marks the files as merged.
    if (flash.merges() && !sha256_hex(flash.firmware_file, &firmware_sha256)) {
        firmware_sha256 = "unavailable";
    }
    return firmware_sha256;
}

// Each row's file form into its ledger row, for the manifest;
// firmware_sha256 is viewed, and kept by the caller as long as the ledger.
void record_file_forms(const FlashSetup& flash, const std::string& firmware_sha256,
                       const std::vector<DeviceRow>& rows, std::vector<LedgerRow>* ledger) {
    const char* format = output_format_extension(flash.output.format) + 1;  // "hex"
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& l = (*ledger)[i];
        const DeviceRow& d = rows[i];
        const DeviceFileForm form = device_file_form(flash, d.base);
        l.format = format;
        l.base = d.base;
        l.span = static_data_span(d.base, true, static_cast<uint32_t>(d.payload().size())).length;
        l.fill = form.fill;
        l.low = form.low;
        l.firmware_sha256 = firmware_sha256.c_str();
    }
}

// Wipes the codes of the priors when the run ends, on every path.
struct WipePriorsOnExit {
    std::vector<Prior>* prior;
    ~WipePriorsOnExit() { wipe_priors(prior); }
};

}  // namespace

int run_batch(const BatchOptions& o, BatchSummary* summary) {
    const Reporter report("batch");
    *summary = BatchSummary{};
    summary->dir = o.dir;
    // The records need the system's hash: without it nothing is touched.
    if (std::string probe; !sha256_hex({}, &probe)) {
        report.error(concat(SHA256_FAILED, ": the run's records could not hold its images' "
                                           "digests; nothing written"));
        return EXIT_INTERNAL_FAILURE;
    }
    if (o.new_codes && o.no_new_codes) {
        report.error("--new-codes and --no-new-codes ask for opposite things: give one of them");
        return EXIT_BAD_INPUT;
    }

    // The rows, all read and checked before anything is touched.
    std::vector<DeviceRow> rows;
    size_t bad = 0;
    {
        DeviceRowsFindings found;
        const bool usable = read_device_rows({.path = o.devices,
                                              .ignored_columns = o.ignored_columns,
                                              .allow_duplicate_codes = o.allow_duplicate_codes,
                                              .separator = o.separator,
                                              .names_may_be_recorded = !o.dry_run},
                                             &rows, &bad, &found);
        for (const std::string& warning : found.warnings) report.note(warning);
        for (const std::string& problem : found.problems) report.error(problem);
        if (!usable) return EXIT_BAD_INPUT;
    }
    // The firmware, read once, and every row's static data checked against
    // its layout: a refused row is a bad row, named with both ranges.
    FlashSetup flash;
    {
        std::string error;
        if (!read_flash_arguments(o.flash, &flash, &error)) {
            report.error(error);
            return EXIT_BAD_INPUT;
        }
        bad += refuse_layouts(o, flash, &rows, report);
    }
    if (o.dry_run) {
        summary->rows = rows.size();
        summary->failed = bad;
        return finish_dry_run(o, rows.size(), bad, report);
    }
    // A name that is not UTF-8 is taken only where the directory's records
    // already hold it; a directory that does not exist holds none.
    const std::string csv_shown = o.devices == "-" ? "standard input" : o.devices;
    const auto refuse_names = [&](const std::set<std::string>& recorded) {
        std::vector<std::string> problems;
        bad += check_recorded_names(&rows, recorded, csv_shown, &problems);
        for (const std::string& problem : problems) report.error(problem);
    };
    if (os_file_kind(o.dir) == OsFileKind::missing) refuse_names({});
    const auto refuse_bad = [&] {
        report.error(concat(bad, bad == 1 ? " bad row" : " bad rows",
                            "; nothing written (--keep-going skips bad rows)"));
        return EXIT_BAD_INPUT;
    };
    if (bad > 0 && !o.keep_going) return refuse_bad();

    // The directory, held for the run, and each row's file in it.
    HeldDirectory directory;
    if (!open_output_directory(o.dir, report, directory.get())) return EXIT_BAD_INPUT;
    // Only rows whose name is not UTF-8 look their name up among the
    // earlier records' names, which are read only for them.
    const bool names_looked_up =
        std::any_of(rows.begin(), rows.end(), [](const DeviceRow& d) { return d.name_not_utf8; });
    EarlierRecords earlier;
    const OsRunDirectory& dir = *directory.get();
    if (!read_earlier_records(dir, report, &earlier, names_looked_up)) return EXIT_BAD_INPUT;
    if (names_looked_up) {
        std::set<std::string> recorded;
        for (size_t e = 0; e < earlier.size(); ++e) recorded.emplace(earlier.name(e));
        refuse_names(recorded);
        if (bad > 0 && !o.keep_going) return refuse_bad();
    }
    Journal journal;
    if (!open_journal(dir, report, &journal)) return EXIT_BAD_INPUT;
    DeviceIds ids = device_identities(rows, journal);
    std::vector<Prior> prior;
    const WipePriorsOnExit wipe_prior{&prior};
    std::vector<LedgerRow> ledger = plan_ledger(
        dir, rows, earlier, journal, ids, output_format_extension(flash.output.format), &prior);
    const std::string firmware_sha256 = firmware_digest(flash);
    record_file_forms(flash, firmware_sha256, rows, &ledger);
    if (!files_are_ours(dir, rows, ledger, prior, report)) return EXIT_BAD_INPUT;
    std::vector<JournalLine> seeds;
    if (!journal.present) seeds = seed_from_labels(dir, rows, earlier, ledger, ids, &prior);
    // The ledger and the priors hold all that the run needs of the earlier
    // manifest from here on: it is not held through the run beside them.
    earlier = EarlierRecords{};
    summary->rows = rows.size();
    summary->stale = report_stale_images(dir, ledger, report);

    // From here the run answers interrupts itself: it lets the writes in
    // flight finish and then records what it did.
    os_take_interrupts();
    const unsigned jobs = std::min(job_count(o.jobs, rows.size()), JOBS_MAX);
    const std::string room = std::string(TEMPORARY_PREFIX) + "records-room";
    const std::string run_id = new_run_id();
    // The codes of the labels.csv that the start of the run replaces are
    // journaled first: a directory from before the journal keeps them.
    std::string error;
    const bool seeded = append_journal(dir, seeds, run_id, &journal, &error);
    for (JournalLine& line : seeds) secure_wipe(&line.setup_code, sizeof line.setup_code);
    std::vector<JournalLine>().swap(seeds);  // not held through the run
    if (!seeded) {
        report.error(concat(redacted(error), "; nothing written"));
        return EXIT_BAD_INPUT;
    }
    if (!start_records(o, dir, ledger, jobs, room, run_id + ".1", report)) return EXIT_BAD_INPUT;
    summary->manifest = join_path(o.dir, MANIFEST_NAME);
    summary->labels = join_path(o.dir, LABELS_NAME);

    // The images.
    Progress progress(rows.size(), o.quiet);
    RowsJournal rows_journal{journal, ids, run_id};
    const RowsOutcome outcome =
        run_rows(o, flash, dir, rows, ledger, prior, rows_journal, jobs, progress, report);
    summary->new_codes = outcome.new_codes;
    summary->remade = outcome.remade;
    summary->seconds = progress.elapsed();
    // The ledger holds all that the records need of the rows from here on:
    // the rows (their given codes wiped by ImageRequest) are not held
    // beside the records' texts.
    std::vector<DeviceRow>().swap(rows);

    // The records of what the run did, and its status.
    const bool durable =
        finish_records(dir, o, ledger, prior, rows_journal, room, run_id + ".2", report, summary);
    if (!os_path_still_names(dir)) {
        report.warning(concat(redacted(o.dir),
                              " no longer names the directory that this run wrote (renamed, "
                              "or replaced by another directory or a link, during the run): "
                              "find the run's files where that directory is now"));
    }
    // An interrupt that came after the last row leaves a finished run.
    summary->interrupted = os_interrupted() && summary->not_run > 0;
    const int status =
        run_status(*summary, durable, outcome.random_source_failed || sha256_failed_once(), report);
    // A finished run has shown every new code in its summary and records:
    // from the next run on, they are no longer announced.
    if (status == EXIT_SUCCESS_CODE && journal.has_pending() &&
        !append_journal(dir, {finished_line()}, run_id, &journal, &error)) {
        report.warning(
            concat(redacted(error), ": the next run announces this run's new codes again"));
    }
    return status;
}

}  // namespace statichex_tool
