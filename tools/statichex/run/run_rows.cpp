// SPDX-License-Identifier: MIT
#include "statichex/run/run_rows.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "statichex/common/secrets.h"
#include "statichex/firmware/device_file.h"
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
// Why a row's file was not kept when there is none.
constexpr char MISSING[] = "is missing";

struct Run {
    const BatchOptions& options;
    const FlashSetup& flash;
    const OsRunDirectory& dir;  // held for the run: every file is reached through it
    std::vector<DeviceRow>& rows;
    std::vector<LedgerRow>& ledger;
    const std::vector<Prior>& prior;
    RowsJournal& journal;
    const Reporter& report;
    SetupCodeRegistry codes;
    CpuSlots cpu_slots;
    // Per row: why its file was not kept, empty if kept; a missing file,
    // the reason of every row of a first run, is a mark instead of a text.
    std::vector<PackedText> not_kept;
    std::vector<uint8_t> missing;
    // Per row: the new code this run gives its device, announced and
    // journaled before its image is made (has_new_code).
    std::vector<uint32_t> new_code;
    std::vector<uint8_t> has_new_code;
    std::atomic<size_t> done{0};
    std::atomic<size_t> images{0};
    std::atomic<size_t> failed{0};
    std::atomic<size_t> new_codes{0};
    std::atomic<size_t> remade{0};
    std::atomic<bool> random_source_failed{false};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::mutex progress_mutex;
    std::condition_variable progress_changed;

    Run(const BatchOptions& o, const FlashSetup& f, const OsRunDirectory& held,
        std::vector<DeviceRow>& r, std::vector<LedgerRow>& l, const std::vector<Prior>& p,
        RowsJournal& j, unsigned jobs, const Reporter& rep)
        : options(o),
          flash(f),
          dir(held),
          rows(r),
          ledger(l),
          prior(p),
          journal(j),
          report(rep),
          codes(o.random ? o.random : RandomU32(secure_random_u32)),
          cpu_slots(jobs),
          not_kept(r.size()),
          missing(r.size(), 0),
          new_code(r.size(), 0),
          has_new_code(r.size(), 0) {}
    ~Run() {
        if (!new_code.empty()) secure_wipe(new_code.data(), new_code.size() * sizeof new_code[0]);
    }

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
            report.error(concat(composed(source_place(devices(), d.line)), ": row ", d.row, ": ",
                                composed(reason)));
        }
        if (!options.keep_going) {
            stop.store(true);
            wake();
        }
    }
    // The machine failed the run, not the row: the run ends as an internal
    // failure whatever else it did.
    void fail_random_source(const DeviceRow& d, LedgerRow& l) {
        fail_system(d, l, RANDOM_SOURCE_FAILED);
    }
    // The random source or the system's hash (random_source_failed says
    // either: the run ends with exit status 3).
    void fail_system(const DeviceRow& d, LedgerRow& l, const char* reason) {
        random_source_failed.store(true);
        fail(d, l, reason);
    }
    // "FILE:LINE: row N (name), PATH: " before what is said of a row.
    std::string who(size_t i, const std::string& path) const {
        const DeviceRow& d = rows[i];
        return concat(composed(source_place(devices(), d.line)), ": row ", d.row,
                      composed(d.name().empty() ? "" : concat(" (", redacted(d.name()), ")")), ", ",
                      redacted(path), ": ");
    }
    std::string_view not_kept_text(size_t i) const {
        return missing[i] != 0 ? std::string_view(MISSING) : not_kept[i].view();
    }
    // Whether the run was asked to give a device that the journal knows
    // another code: the CSV gives it one, or --new-codes.
    bool change_asked(size_t i) const {
        const DeviceRow& d = rows[i];
        const Prior& p = prior[i];
        if (!d.valid || !p.journaled) return false;
        return d.code_given ? d.setup_code != p.code : options.new_codes;
    }
};

// Whether the file already holds this row's complete image, verifier
// included, which a rerun keeps. A row whose code the run draws is checked
// against the code stored in the image, which must also be unique in the
// run. *error says why not, in words that follow "its image".
bool keep_existing(Run& run, size_t i, const std::string& path, std::string* error) {
    const DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    const Prior& p = run.prior[i];
    if (run.change_asked(i)) {
        *error = d.code_given ? "is replaced: the CSV gives its device another setup code"
                              : "is replaced: --new-codes";
        return false;
    }
    if (run.options.force) {
        *error = "is rewritten by --force";
        return false;
    }
    // One descriptor for every step (type, owner and links checked, made
    // owner-only, read), so that nothing can be swapped in between.
    std::string content;
    const WipeOnExit wipe(&content);
    switch (os_read_own_at(run.dir, std::string(l.file()), device_file_max_size(run.flash),
                           &content, error)) {
        case OsOwnFile::ok:
            break;
        case OsOwnFile::missing:
            *error = MISSING;
            return false;
        case OsOwnFile::not_own:
        case OsOwnFile::unreadable:
            return os_reason(error);
        case OsOwnFile::in_use:
            // In use is not damaged: the row fails, its image untouched.
            run.fail(d, l, concat(redacted(path), " ", redacted(*error), " and run again"));
            return false;
    }
    // A merged, bin or srec file is judged by the static data it holds at
    // the row's base, as the library's image of it.
    std::string image;
    const WipeOnExit wipe_image(&image);
    if (run.flash.plain()) {
        image = content;
    } else if (std::string why;
               !image_text_of_device_file(device_file_form(run.flash, l.base), content,
                                          FlashSpan{l.base, l.span}, &image, &why)) {
        *error = concat("fails its check (", composed(why), ")");
        return false;
    }
    ImageFacts facts;
    std::string why;
    bool complete = false;
    {
        // A device that the journal knows keeps only an image of the code
        // its label shows.
        ImageRequest expected = d.request();
        if (p.journaled) expected.setup_code = p.code;
        const CpuSlot slot(run.cpu_slots);
        complete = check_image(image, expected, {d.code_given || p.journaled, true}, &facts, &why);
        secure_wipe(&expected.setup_code, sizeof expected.setup_code);
    }
    if (!complete) {
        *error = concat("fails its check (", composed(why), ")");
        return false;
    }
    if (!run.flash.plain()) {
        // Another firmware, erased value or format since: the file is made
        // again, with the code its label shows.
        std::string again;
        const WipeOnExit wipe_again(&again);
        if (!device_flash_file(run.flash, image, &again, &why) || again != content) {
            *error = "is not the file this run writes (another firmware, erased value or format)";
            return false;
        }
    }
    if (!d.code_given && !p.journaled && !run.codes.claim(facts.setup_code)) {
        *error = "holds the setup code of another row's image or of the CSV";
        return false;
    }
    if (!sha256_of(content, &l.sha256)) {
        run.fail_system(d, l, SHA256_FAILED);
        return false;
    }
    l.uuid = facts.uuid;
    l.setup_code = facts.setup_code;
    l.status = RowStatus::kept;
    return true;
}

// The code a row's new image gets: the new one this run gave its device,
// else the one its label shows (the journal's), else the CSV's, else a
// fresh draw. False when the draw fails.
bool code_for_image(Run& run, size_t i, uint32_t* code) {
    const DeviceRow& d = run.rows[i];
    const Prior& p = run.prior[i];
    if (run.has_new_code[i] != 0) {
        *code = run.new_code[i];
    } else if (p.journaled) {
        *code = p.code;
    } else if (d.code_given) {
        *code = d.setup_code;
    } else {
        return run.codes.draw(code);
    }
    return true;
}

void make_image(Run& run, size_t i) {
    DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    ImageRequest request = d.request();
    if (!code_for_image(run, i, &request.setup_code)) return run.fail_random_source(d, l);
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
            error = concat("the library's image does not read back as this row's values: ",
                           composed(why));
        }
    }
    wipe_string(&text);
    bool made = !random_source_failed && error.empty();
    if (made && !run.flash.plain()) {
        std::string file;
        made = device_flash_file(run.flash, content, &file, &error);
        wipe_string(&content);
        content = std::move(file);
        wipe_string(&file);
    }
    bool hash_failed = false;
    if (made &&
        (os_write_at(run.dir, std::string(l.file()), content, &error) || os_reason(&error)) &&
        !(hash_failed = !sha256_of(content, &l.sha256))) {
        l.uuid = facts.uuid;
        l.setup_code = request.setup_code;
        l.status = RowStatus::written;
        run.images.fetch_add(1);
    }
    wipe_string(&content);
    secure_wipe(&request.setup_code, sizeof request.setup_code);
    if (random_source_failed) return run.fail_random_source(d, l);
    if (hash_failed) return run.fail_system(d, l, SHA256_FAILED);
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
    } else if (std::string why;
               keep_existing(run, i, join_path(run.dir.path, std::string(l.file())), &why)) {
        run.images.fetch_add(1);
        run.finish_one();
    } else {
        if (why == MISSING) {
            run.missing[i] = 1;
        } else {
            run.not_kept[i] = why;
        }
        if (l.status == RowStatus::failed) run.finish_one();
    }
}

// What a new image of a known device is, said on standard error: made
// again with the code its label shows, or with a setup ID the label does
// not show.
void tell_remade(Run& run, size_t i, const std::string& path) {
    const DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    const Prior& p = run.prior[i];
    if (!p.journaled || run.has_new_code[i] != 0) return;
    std::string what;
    if (p.setup_id_changed) {
        // The journal's entry for the device is the one the run was planned
        // with: no line for it has been appended since (it has no new code).
        const Journal& journal = run.journal.journal;
        const JournaledDevice* j = journal.find(run.journal.ids[i]);
        const std::string_view shown = j != nullptr ? journal.setup_id_of(*j) : "";
        l.new_code = true;
        run.new_codes.fetch_add(1);
        what = concat("its setup ID changed from ", redacted(shown), " to ", redacted(d.setup_id()),
                      "; its image is made again with the setup code its label shows: reprint "
                      "its label from labels.csv for the new setup ID");
    } else if (run.options.force) {
        return;
    } else {
        run.remade.fetch_add(1);
        what = concat("its image ", composed(run.not_kept_text(i)),
                      "; made again with the setup code its label shows (journal.csv), with a "
                      "new salt: the label stays right");
    }
    std::lock_guard lock(run.report_mutex);
    run.report.error(run.who(i, path) + what);
}

void make_row(Run& run, size_t i) {
    DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    if (d.valid && l.status == RowStatus::not_run) {
        const std::string path = join_path(run.dir.path, std::string(l.file()));
        tell_remade(run, i, path);
        make_image(run, i);
        run.finish_one();
    }
    // The second pass is a row's last use of its values: from here only
    // the ledger holds its code, for labels.csv.
    secure_wipe(&d.setup_code, sizeof d.setup_code);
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

// Between the passes, on one thread: every device that gets a new code
// where a label may show its old one (asked for, or its image lost in a
// directory that knows its label but not its code) is announced, or
// refused with --no-new-codes, and its new code journaled, all before any
// image is made: a run killed from here on leaves the journal knowing every
// code it may have written. Devices marked pending (announced by a run that
// did not finish) are announced again.
void give_new_codes(Run& run) {
    std::vector<JournalLine> lines;
    // At most a line per row that may get a new code, reserved once: never
    // moved, as a move would leave copies of the codes.
    size_t may_change = 0;
    for (size_t i = 0; i < run.rows.size(); ++i) {
        const DeviceRow& d = run.rows[i];
        const Prior& p = run.prior[i];
        const bool unknown = !p.journaled && p.issued && !d.code_given;
        may_change += d.valid && run.ledger[i].status == RowStatus::not_run &&
                              (unknown || run.change_asked(i))
                          ? 1
                          : 0;
    }
    lines.reserve(may_change);
    std::vector<size_t> announced;
    for (size_t i = 0; i < run.rows.size() && !run.stop.load() && !os_interrupted(); ++i) {
        const DeviceRow& d = run.rows[i];
        LedgerRow& l = run.ledger[i];
        const Prior& p = run.prior[i];
        if (!d.valid || (l.status != RowStatus::not_run && l.status != RowStatus::kept)) continue;
        const bool asked = l.status == RowStatus::not_run && run.change_asked(i);
        if (!asked && p.pending && run.options.no_new_codes) {
            // Its code changed in a run that did not finish: its label may
            // still show the code before.
            if (l.status == RowStatus::kept) run.images.fetch_sub(1);
            run.fail(d, l,
                     "its setup code was changed by a run that did not finish, and its label may "
                     "show the one before (--no-new-codes): run without --no-new-codes and "
                     "reprint its label from labels.csv");
            continue;
        }
        if (l.status == RowStatus::kept) {
            if (p.pending) {
                l.new_code = true;
                run.new_codes.fetch_add(1);
            }
            continue;
        }
        // A directory from before the journal whose labels.csv is gone:
        // the label's code is unknown, only that it was printed.
        const bool unknown = !p.journaled && p.issued && !d.code_given;
        if (!asked && !unknown) {
            if (p.pending && !p.setup_id_changed) {
                l.new_code = true;
                run.new_codes.fetch_add(1);
            }
            continue;
        }
        const std::string path = join_path(run.dir.path, std::string(l.file()));
        if (run.options.no_new_codes) {
            run.fail(
                d, l,
                concat("its image ", composed(run.not_kept_text(i)),
                       "; no new setup code (--no-new-codes)",
                       composed(asked ? std::string(": the label shows the code in journal.csv")
                                      : concat(": restore ", redacted(path),
                                               " from a backup and run again")),
                       ", or run without --no-new-codes and reprint its label"));
            continue;
        }
        uint32_t code = d.setup_code;
        if (!d.code_given && !run.codes.draw(&code)) {
            run.fail_random_source(d, l);
            continue;
        }
        run.new_code[i] = code;
        secure_wipe(&code, sizeof code);
        lines.push_back({run.journal.ids[i], l.file(), l.key, d.setup_id(), run.new_code[i],
                         JournalEvent::new_code});
        announced.push_back(i);
    }
    std::string error;
    const bool journaled =
        append_journal(run.dir, lines, run.journal.record, &run.journal.journal, &error);
    for (JournalLine& line : lines) secure_wipe(&line.setup_code, sizeof line.setup_code);
    for (const size_t i : announced) {
        LedgerRow& l = run.ledger[i];
        if (!journaled) {
            run.fail(run.rows[i], l,
                     concat(redacted(error), ": no new setup code without the journal"));
            continue;
        }
        run.has_new_code[i] = 1;
        l.new_code = true;
        run.new_codes.fetch_add(1);
        std::lock_guard lock(run.report_mutex);
        run.report.error(run.who(i, join_path(run.dir.path, std::string(l.file()))) +
                         concat("its image ", composed(run.not_kept_text(i)),
                                "; it gets a NEW setup code: the label printed for it is wrong "
                                "and must be reprinted from labels.csv"));
    }
}

}  // namespace

RowsOutcome run_rows(const BatchOptions& o, const FlashSetup& flash, const OsRunDirectory& dir,
                     std::vector<DeviceRow>& rows, std::vector<LedgerRow>& ledger,
                     const std::vector<Prior>& prior, RowsJournal& journal, unsigned jobs,
                     Progress& progress, const Reporter& report) {
    Run run(o, flash, dir, rows, ledger, prior, journal, jobs, report);
    // No drawn code is ever one that a label may show or the CSV gives.
    for (const DeviceRow& d : rows) {
        if (d.valid && d.code_given) (void)run.codes.claim(d.setup_code);
    }
    for (const JournaledDevice& entry : journal.journal.devices())
        (void)run.codes.claim(entry.setup_code);
    for (const Prior& p : prior) {
        if (p.journaled) (void)run.codes.claim(p.code);
    }
    run_pass(run, check_row, jobs, progress);
    if (!run.stop.load() && !os_interrupted()) give_new_codes(run);
    run_pass(run, make_row, jobs, progress);
    progress.show(run.done.load(), run.images.load(), run.failed.load(), true);
    return {run.new_codes.load(), run.remade.load(), run.random_source_failed.load()};
}

}  // namespace statichex_tool
