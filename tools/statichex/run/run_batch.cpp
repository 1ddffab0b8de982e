// SPDX-License-Identifier: MIT
#include "statichex/run/run_batch.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "statichex/common/report.h"
#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/progress.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/run_records.h"
#include "statichex/run/run_rows.h"
#include "statichex/run/run_summary.h"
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
                            " not run", s.failed > 0 ? concat(", ", s.failed, " failed") : "",
                            "; run again to resume"));
        return EXIT_INTERRUPTED;
    }
    if (random_source_failed) return EXIT_INTERNAL_FAILURE;
    const bool complete = s.failed == 0 && s.not_run == 0;
    const bool recorded = s.records_written && flushed;
    return complete && recorded && !tool_output_failed() ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

}  // namespace

int run_batch(const BatchOptions& o, BatchSummary* summary) {
    const Reporter report("batch");
    *summary = BatchSummary{};
    summary->dir = o.dir;

    // The rows, all read and checked before anything is touched.
    std::vector<DeviceRow> rows;
    size_t bad = 0;
    if (!read_device_rows({.path = o.devices,
                           .ignored_columns = o.ignored_columns,
                           .allow_duplicate_codes = o.allow_duplicate_codes,
                           .separator = o.separator},
                          report, &rows, &bad)) {
        return EXIT_BAD_INPUT;
    }
    if (o.dry_run) {
        summary->rows = rows.size();
        summary->failed = bad;
        return finish_dry_run(o, rows.size(), bad, report);
    }
    if (bad > 0 && !o.keep_going) {
        report.error(concat(bad, " bad rows; nothing written (--keep-going skips bad rows)"));
        return EXIT_BAD_INPUT;
    }

    // The directory, held for the run, and each row's file in it.
    HeldDirectory directory;
    if (!open_output_directory(o.dir, report, directory.get())) return EXIT_BAD_INPUT;
    std::vector<RecordedRow> earlier;
    if (!read_earlier_records(o.dir, report, &earlier)) return EXIT_BAD_INPUT;
    std::vector<Prior> prior;
    std::vector<LedgerRow> ledger = plan_ledger(o.dir, rows, earlier, &prior);
    if (!files_are_ours(o.dir, rows, ledger, prior, report)) return EXIT_BAD_INPUT;
    summary->rows = rows.size();
    summary->stale = report_stale_images(o.dir, ledger, report);

    // From here the run answers interrupts itself: it lets the writes in
    // flight finish and then records what it did.
    os_take_interrupts();
    const unsigned jobs = std::min(job_count(o.jobs, rows.size()), JOBS_MAX);
    const std::string room = join_path(o.dir, std::string(TEMPORARY_PREFIX) + "records-room");
    const std::string run_id = new_run_id();
    if (!start_records(o, ledger, jobs, room, run_id + ".1", report)) return EXIT_BAD_INPUT;
    summary->manifest = join_path(o.dir, MANIFEST_NAME);
    summary->labels = join_path(o.dir, LABELS_NAME);

    // The images.
    Progress progress(rows.size(), o.quiet);
    const RowsOutcome outcome = run_rows(o, rows, ledger, prior, jobs, progress, report);
    summary->new_codes = outcome.new_codes;
    summary->seconds = progress.elapsed();

    // The records of what the run did, and its status.
    const bool flushed = finish_records(o, ledger, room, run_id + ".2", report, summary);
    // An interrupt that came after the last row leaves a finished run.
    summary->interrupted = os_interrupted() && summary->not_run > 0;
    return run_status(*summary, flushed, outcome.random_source_failed, report);
}

}  // namespace statichex_tool
