// SPDX-License-Identifier: MIT
#include "statichex/run/run_rows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "statichex/common/secrets.h"
#include "statichex/image/generate.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/image_check.h"
#include "statichex/run/cpu_slots.h"
#include "statichex/run/setup_codes.h"
#include "statichex/run/workers.h"

namespace statichex_tool {

namespace {

constexpr char RANDOM_SOURCE_FAILED[] = "the random source failed";

// The state that the workers share.
struct Run {
    const BatchOptions& options;
    std::vector<DeviceRow>& rows;
    std::vector<LedgerRow>& ledger;
    const std::vector<Prior>& prior;
    const Reporter& report;
    SetupCodeRegistry codes;
    CpuSlots cpu_slots;
    std::vector<std::string> not_kept;  // per row: why its file was not kept, empty if kept
    std::atomic<size_t> done{0};
    std::atomic<size_t> images{0};
    std::atomic<size_t> failed{0};
    std::atomic<size_t> new_codes{0};
    std::atomic<bool> random_source_failed{false};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::mutex progress_mutex;
    std::condition_variable progress_changed;

    Run(const BatchOptions& o, std::vector<DeviceRow>& r, std::vector<LedgerRow>& l,
        const std::vector<Prior>& p, unsigned jobs, const Reporter& rep)
        : options(o),
          rows(r),
          ledger(l),
          prior(p),
          report(rep),
          codes(o.random ? o.random : RandomU32(secure_random_u32)),
          cpu_slots(jobs),
          not_kept(r.size()) {}

    std::string devices() const {
        return options.devices == "-" ? "standard input" : options.devices;
    }
    void wake() {
        std::lock_guard lock(progress_mutex);
        progress_changed.notify_all();
    }
    void finish_one() {
        if (done.fetch_add(1) + 1 == rows.size()) wake();
    }
    void fail(const DeviceRow& d, LedgerRow& l, const std::string& reason) {
        l.status = RowStatus::failed;
        l.reason = reason;
        failed.fetch_add(1);
        {
            std::lock_guard lock(report_mutex);
            report.error(concat(source_place(devices(), d.line), ": row ", d.row, ": ", reason));
        }
        if (!options.keep_going) {
            stop.store(true);
            wake();
        }
    }
    // The machine failed the run, not the row: the run ends as an internal
    // failure whatever else it did.
    void fail_random_source(const DeviceRow& d, LedgerRow& l) {
        random_source_failed.store(true);
        fail(d, l, RANDOM_SOURCE_FAILED);
    }
};

// Whether the file already holds this row's complete image, verifier
// included, which a rerun keeps. A row whose code the run draws is checked
// against the code stored in the image, which must also be unique in the
// run. *error says why not, in words that follow "its image".
bool keep_existing(Run& run, const DeviceRow& d, LedgerRow& l, const std::string& path,
                   std::string* error) {
    if (run.options.force) {
        *error = "is rewritten by --force";
        return false;
    }
    // One descriptor for every step (type, owner and links checked, made
    // owner-only, read), so that nothing can be swapped in between.
    std::string content;
    const WipeOnExit wipe(&content);
    switch (os_read_own_file(path, IMAGE_MAX_SIZE, &content, error)) {
        case OsOwnFile::ok:
            break;
        case OsOwnFile::missing:
            *error = "is missing";
            return false;
        case OsOwnFile::not_own:
        case OsOwnFile::unreadable:
            return false;
    }
    ImageFacts facts;
    std::string why;
    bool complete = false;
    {
        const CpuSlot slot(run.cpu_slots);
        complete = check_image(content, d.request, {d.code_given, true}, &facts, &why);
    }
    if (!complete) {
        *error = concat("fails its check (", why, ")");
        return false;
    }
    if (!d.code_given && !run.codes.claim(facts.setup_code)) {
        *error = "holds the setup code of another row's image or of the CSV";
        return false;
    }
    l.sha256 = sha256_hex(content);
    l.uuid = facts.uuid;
    l.setup_code = facts.setup_code;
    l.status = RowStatus::kept;
    return true;
}

// A row whose generated code a label may show, and whose image is not kept:
// the new code is announced (or, with --no-new-codes, refused), never silent.
// False when the row is refused.
bool allow_new_code(Run& run, size_t i, const std::string& path) {
    const DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    if (d.code_given || !run.prior[i].issued) return true;
    if (run.options.no_new_codes) {
        run.fail(d, l,
                 concat("its image ", run.not_kept[i],
                        "; no new setup code (--no-new-codes): "
                        "restore ",
                        path,
                        " from a backup and run again, or run without --no-new-codes and "
                        "reprint its label"));
        return false;
    }
    l.new_code = true;
    run.new_codes.fetch_add(1);
    const std::string who =
        concat("row ", d.row, d.name.empty() ? "" : concat(" (", d.name, ")"), ", ", path);
    std::lock_guard lock(run.report_mutex);
    run.report.error(concat(source_place(run.devices(), d.line), ": ", who, ": its image ",
                            run.not_kept[i],
                            "; it gets a NEW setup code: the label printed for it is wrong and "
                            "must be reprinted from labels.csv"));
    return true;
}

void make_image(Run& run, DeviceRow& d, LedgerRow& l, const std::string& path) {
    ImageRequest request = d.request;
    if (!d.code_given && !run.codes.draw(&request.setup_code)) {
        return run.fail_random_source(d, l);
    }
    std::string text;
    std::string content;
    const WipeOnExit wipe_text(&text);
    const WipeOnExit wipe_content(&content);
    std::string error;
    bool random_source_failed = false;
    ImageFacts facts;
    {
        const CpuSlot slot(run.cpu_slots);
        if (!build_request(request, &text)) {
            random_source_failed = true;
        } else if (const int32_t rc = generate_image(text, &content); rc < 0) {
            error = concat("image refused: result ", rc, ": ", gen_result_meaning(rc));
        } else if (std::string why; !check_image(content, request, {true, false}, &facts, &why)) {
            // Checked before anything is written, so that a faulty image
            // never reaches the production line.
            error = concat("the library's image does not read back as this row's values: ", why);
        }
    }
    wipe_string(&text);
    const bool made = !random_source_failed && error.empty();
    if (made && os_write_file_atomically(path, content, &error)) {
        l.sha256 = sha256_hex(content);
        l.uuid = facts.uuid;
        l.setup_code = request.setup_code;
        l.status = RowStatus::written;
        run.images.fetch_add(1);
    }
    wipe_string(&content);
    secure_wipe(&request.setup_code, sizeof request.setup_code);
    if (random_source_failed) return run.fail_random_source(d, l);
    if (!error.empty()) run.fail(d, l, error);
}

// The first pass: every row's existing file is checked, and a kept image's
// code claimed, before the second pass draws any code: a drawn code can then
// never be one that a kept image turns out to hold.
void check_row(Run& run, size_t i) {
    DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    if (!d.valid) {
        run.failed.fetch_add(1);
        run.finish_one();
    } else if (keep_existing(run, d, l, join_path(run.options.dir, l.file), &run.not_kept[i])) {
        run.images.fetch_add(1);
        run.finish_one();
    }
}

void make_row(Run& run, size_t i) {
    DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    if (d.valid && l.status != RowStatus::kept) {
        const std::string path = join_path(run.options.dir, l.file);
        if (allow_new_code(run, i, path)) make_image(run, d, l, path);
        run.finish_one();
    }
    // The second pass is a row's last use of its values: from here only
    // the ledger holds its code, for labels.csv.
    secure_wipe(&d.request.setup_code, sizeof d.request.setup_code);
}

// Runs one pass on the workers with a progress display until all its rows
// are done, the run stops at a failure, or an interrupt arrives.
void run_pass(Run& run, void (*pass)(Run&, size_t), unsigned jobs, Progress& progress) {
    // Each image is computed by one of `jobs` CPU slots, then written and
    // flushed to disk outside its slot: with twice as many workers as
    // slots, one image's flush overlaps the next one's exponentiation, so
    // the cores stay busy while the disk catches up.
    const auto stopped = [&run] { return run.stop.load() || os_interrupted(); };
    std::atomic<unsigned> running{2 * jobs};
    run_in_workers({.items = run.rows.size(),
                    .workers = 2 * jobs,
                    .stop = stopped,
                    .each =
                        [&run, pass](size_t i) {
                            pass(run, i);
                            // Between rows, below the frame that ran this one.
                            scrub_stack();
                        },
                    .worker_ended =
                        [&run, &running] {
                            if (running.fetch_sub(1) == 1) run.wake();
                        },
                    .meanwhile =
                        [&] {
                            std::unique_lock lock(run.progress_mutex);
                            while (running.load() > 0 && !stopped()) {
                                run.progress_changed.wait_for(lock, std::chrono::milliseconds(100));
                                progress.show(run.done.load(), run.images.load(), run.failed.load(),
                                              false);
                            }
                        }});
}

}  // namespace

RowsOutcome run_rows(const BatchOptions& o, std::vector<DeviceRow>& rows,
                     std::vector<LedgerRow>& ledger, const std::vector<Prior>& prior, unsigned jobs,
                     Progress& progress, const Reporter& report) {
    Run run(o, rows, ledger, prior, jobs, report);
    for (const DeviceRow& d : rows) {
        if (d.valid && d.code_given) (void)run.codes.claim(d.request.setup_code);
    }
    run_pass(run, check_row, jobs, progress);
    run_pass(run, make_row, jobs, progress);
    progress.show(run.done.load(), run.images.load(), run.failed.load(), true);
    return {run.new_codes.load(), run.random_source_failed.load()};
}

}  // namespace statichex_tool
