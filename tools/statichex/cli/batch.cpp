// SPDX-License-Identifier: MIT
// statichex batch: one image per row of a devices CSV, for a production run
// (run/run_batch.h).
#include <memory>

#include "statichex/cli/commands.h"
#include "statichex/common/report.h"
#include "statichex/run/run_batch.h"

namespace statichex_tool {

// Registers the batch subcommand and connects it to the run. The options write straight into one
// heap-allocated BatchOptions, and the callback hands that object to run_batch once the command
// line has been read, then prints the summary and leaves the result in *exit_code. The parser
// holds pointers into the options after this function has returned, so the callback's shared_ptr
// copy is what keeps them alive. The caller must keep exit_code valid until parsing has ended.
void add_batch_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<BatchOptions>();
    CLI::App* batch = app.add_subcommand(
        "batch",
        "A production run: one image per row of DEVICES.csv (header: base, setup_id, optional "
        "setup_code, uuid, payload, name) into DIR, each written atomically and owner-only. An "
        "empty or absent setup_code gets a fresh random code. DIR/manifest.csv lists every row "
        "(file, SHA-256, status); DIR/labels.csv holds the codes to print on the labels, and "
        "DIR/journal.csv every code a label may show. A rerun keeps images that check and makes "
        "the others again with the codes their labels show; a device (its name, or its values) "
        "gets a new code only with --new-codes or a new code in the CSV, announced. With "
        "--firmware each row's base is checked against the firmware's layout before anything is "
        "written, and each device's file is the firmware merged with its static data; --format "
        "bin or srec names the files .bin or .srec.");
    batch->add_option("DEVICES", o->devices, "The devices CSV; '-' reads standard input")
        ->required();
    // Not marked required, because a dry run needs no directory. The Option pointer is kept so
    // that the callback can ask whether the option was given at all.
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
    batch->add_flag("--force", o->force,
                    "Rewrite images that exist and are complete, each with the setup code its "
                    "label shows");
    batch->add_flag("--new-codes", o->new_codes,
                    "Draw new setup codes for the devices whose labels may be printed (each "
                    "announced, to be reprinted from labels.csv); without it a device keeps its "
                    "code");
    batch->add_flag("-q,--quiet", o->quiet, "No progress output");
    batch->add_flag("--dry-run", o->dry_run,
                    "Read and check every row, report every bad one, write nothing");
    batch->add_option("--ignore-column", o->ignored_columns, "Skip this CSV column (repeatable)");
    batch->add_flag("--no-new-codes", o->no_new_codes,
                    "Fail every row whose device would get another setup code than the one its "
                    "label shows, instead of announcing the new code");
    batch->add_flag("--allow-duplicate-codes", o->allow_duplicate_codes,
                    "Let rows share a given setup code (bench and test batches)");
    // Both helpers receive pointers into *o, so the fields they fill share the lifetime of the
    // other options and reach run_batch with them.
    add_separator_option(batch, &o->separator);
    add_flash_options(batch, &o->flash);
    batch->add_flag("--json", o->json,
                    "The summary on standard output as JSON: counts (new_codes among them), "
                    "directory, manifest and labels paths (each null when not written); also "
                    "after an interrupt");
    // o is captured by value to share ownership; output and exit_code are plain pointers, the
    // first owned by the parser and the second by the caller.
    batch->callback([o, output, exit_code] {
        const Reporter report("batch");
        // This rule depends on two options together, so it can only be tested after the whole
        // command line is parsed. It comes before run_batch, so nothing has been read or written
        // when it refuses.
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
        // The exit code is already set by run_batch, so returning here drops only the text
        // summary.
        if (summary.interrupted && !o->json) return;
        if (o->print_summary && !print_batch_summary(summary, o->json)) {
            report.error("cannot write to standard output");
            // A failed print replaces success only. An interrupt or a failed run keeps its own
            // code, which tells the caller more than the lost output would.
            if (*exit_code == EXIT_SUCCESS_CODE) *exit_code = EXIT_BAD_INPUT;
        }
    });
}

}  // namespace statichex_tool
