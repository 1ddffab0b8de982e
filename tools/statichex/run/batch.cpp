#include "run/batch.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "common/commands.h"
#include "common/report.h"
#include "os/os.h"
#include "run/batch_records.h"
#include "run/batch_rows.h"
#include "run/batch_summary.h"
#include "run/device_rows.h"
#include "run/progress.h"
#include "run/run_directory.h"
#include "run/run_ledger.h"
#include "run/workers.h"

namespace statichex_tool {

namespace {

constexpr unsigned JOBS_MAX = 256;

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
    if (o.dry_run) return finish_dry_run(o, rows.size(), bad, report);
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

void add_batch_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<BatchOptions>();
    CLI::App* batch = app.add_subcommand(
        "batch",
        "A production run: one image per row of DEVICES.csv (header: base, setup_id, optional "
        "setup_code, uuid, payload, name) into DIR, each written atomically and owner-only. An "
        "empty or absent setup_code gets a fresh random code. DIR/manifest.csv lists every row "
        "(file, SHA-256, status); DIR/labels.csv holds the codes to print on the labels. A rerun "
        "keeps images that check, each row's by its values wherever it moved in the CSV; a new "
        "code for a row whose label may be printed is announced.");
    batch->add_option("DEVICES", o->devices, "The devices CSV; '-' reads standard input")
        ->required();
    CLI::Option* output =
        batch->add_option("-o,--output", o->dir, "Directory for the images (created owner-only)");
    // Each of the -j slots has two worker threads, so that one image's flush
    // to disk overlaps the next one's computation.
    batch
        ->add_option("-j,--jobs", o->jobs,
                     "Images computed at once (default: one per CPU); each has two worker "
                     "threads, so the default runs twice as many threads as CPUs and one "
                     "image's flush to disk overlaps the next one's computation")
        ->check(CLI::Range(1u, JOBS_MAX));
    batch->add_flag("--keep-going", o->keep_going, "Report bad rows and go on with the others");
    batch->add_flag("--force", o->force, "Rewrite images that exist and are complete");
    batch->add_flag("-q,--quiet", o->quiet, "No progress output");
    batch->add_flag("--dry-run", o->dry_run,
                    "Read and check every row, report every bad one, write nothing");
    batch->add_option("--ignore-column", o->ignored_columns, "Skip this CSV column (repeatable)");
    batch->add_flag("--no-new-codes", o->no_new_codes,
                    "Fail the rows whose image must be made again with a new generated code "
                    "although a label may show the old one (missing or damaged image), instead "
                    "of announcing the new code");
    batch->add_flag("--allow-duplicate-codes", o->allow_duplicate_codes,
                    "Let rows share a given setup code (bench and test batches)");
    add_separator_option(batch, &o->separator);
    batch->add_flag("--json", o->json,
                    "The summary on standard output as JSON: counts (new_codes among them), "
                    "directory, manifest and labels paths (each null when not written); also "
                    "after an interrupt");
    batch->callback([o, output, exit_code] {
        const Reporter report("batch");
        if (!o->dry_run && output->count() == 0) {
            report.error("--output DIR is required (or --dry-run)");
            *exit_code = EXIT_BAD_INPUT;
            return;
        }
        BatchSummary summary;
        *exit_code = run_batch(*o, &summary);
        // A run that stopped before its directory was ready has no summary;
        // an interrupted one has its message, and in JSON its summary too.
        if (o->dry_run || summary.manifest.empty()) return;
        if (summary.interrupted && !o->json) return;
        if (o->print_summary && !print_batch_summary(summary, o->json)) {
            report.error("cannot write to standard output");
            if (*exit_code == EXIT_SUCCESS_CODE) *exit_code = EXIT_BAD_INPUT;
        }
    });
}

}  // namespace statichex_tool
