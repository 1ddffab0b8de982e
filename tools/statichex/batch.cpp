#include "batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands.h"
#include "device_rows.h"
#include "image_check.h"
#include "os.h"
#include "platform/platform.h"
#include "request.h"
#include "run_ledger.h"
#include "setup_codes.h"
#include "tool.h"

namespace {

constexpr unsigned JOBS_MAX = 256;
constexpr size_t IMAGE_MAX_SIZE = 8192;

class Progress {
   public:
    Progress(size_t total, bool quiet)
        : total_(total), quiet_(quiet || total == 0), terminal_(os_stderr_is_terminal()) {}

    void show(size_t done, bool final) {
        if (quiet_) return;
        const double seconds = elapsed();
        const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        const double left = rate > 0 ? static_cast<double>(total_ - done) / rate : 0;
        if (terminal_) {
            constexpr size_t width = 30;
            const size_t filled = done * width / total_;
            std::fprintf(stderr, "\r%zu/%zu [%s%s] %.1f images/s, %s left ", done, total_,
                         std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                         rate, duration(left).c_str());
            if (final) std::fputc('\n', stderr);
            std::fflush(stderr);
        } else {
            // Plain lines at each tenth of the run, for logs, and one at the end.
            const size_t tenth = done * 10 / total_;
            if (done == last_done_ || (tenth == last_tenth_ && !final)) return;
            last_tenth_ = tenth;
            last_done_ = done;
            std::fprintf(stderr, "statichex: batch: %zu/%zu images (%zu%%), %.1f images/s, %s left\n",
                         done, total_, done * 100 / total_, rate, duration(left).c_str());
        }
    }

    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

   private:
    static std::string duration(double seconds) {
        const long s = static_cast<long>(seconds + 0.5);
        char text[32];
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
        return text;
    }

    size_t total_;
    bool quiet_;
    bool terminal_;
    size_t last_tenth_ = 0;
    size_t last_done_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Creates (owner-only) and locks the output directory, so that two runs
// never write into it at once, and removes a killed run's temporaries.
bool open_output_directory(const std::string& dir, OsDirectoryLock* lock) {
    std::string error;
    if (!os_make_private_directory(dir, &error) || !os_lock_directory(dir, lock, &error)) {
        diag("batch: %s", error.c_str());
        return false;
    }
    if (os_is_open_to_others(dir)) {
        diag("batch: warning: %s is open to other users; images hold secrets (chmod 700 %s)",
             dir.c_str(), dir.c_str());
    }
    const int removed = os_remove_stale_temporaries(dir);
    if (removed > 0) diag("batch: removed %d temporary files of an interrupted run", removed);
    return true;
}

// Files in dir that look like images of an earlier run but belong to no row
// of this one (a row inserted into the CSV shifts the numbers after it).
// They are reported, never removed: only the user knows what they are.
size_t report_stale_images(const std::string& dir, const std::vector<LedgerRow>& ledger) {
    std::vector<std::string> names;
    std::string error;
    if (!os_list_directory(dir, &names, &error)) {
        diag("batch: warning: %s", error.c_str());
        return 0;
    }
    std::set<std::string> files;
    for (const LedgerRow& r : ledger) files.insert(r.file);
    std::sort(names.begin(), names.end());
    size_t stale = 0;
    for (const std::string& name : names) {
        if (!looks_like_image_file_name(name) || files.count(name) != 0) continue;
        if (os_file_kind(dir + "/" + name) != OsFileKind::regular) continue;
        diag("batch: warning: %s/%s belongs to no row of this run (an earlier run's image?); "
             "left in place",
             dir.c_str(), name.c_str());
        ++stale;
    }
    return stale;
}

// The CPU slots that bound how many images are computed at once. A mutex
// and a condition variable rather than std::counting_semaphore: libstdc++
// 12 builds the semaphore on a spinning proxy wait where the target has no
// futex (MinGW), and there a release could miss a sleeping acquirer, which
// then slept for ever (the x86 Windows build hung after a failed image).
class CpuSlots {
public:
    explicit CpuSlots(unsigned count) : free_(count) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [this] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        available_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    unsigned free_;
};

// The state that the workers share.
struct Run {
    const BatchOptions& options;
    std::vector<DeviceRow>& rows;
    std::vector<LedgerRow>& ledger;
    SetupCodeRegistry codes;
    CpuSlots cpu_slots;
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::mutex progress_mutex;
    std::condition_variable progress_changed;

    Run(const BatchOptions& o, std::vector<DeviceRow>& r, std::vector<LedgerRow>& l, unsigned jobs)
        : options(o), rows(r), ledger(l), cpu_slots(jobs) {}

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
        {
            std::lock_guard lock(report_mutex);
            diag("batch: %s:%zu: row %zu: %s", options.devices == "-" ? "standard input"
                                                                      : options.devices.c_str(),
                 d.line, d.row, reason.c_str());
        }
        if (!options.keep_going) {
            stop.store(true);
            wake();
        }
    }
};

// Whether the file already holds this row's complete image, verifier
// included, which a rerun keeps. A row whose code the run draws is checked
// against the code stored in the image, which must also be unique in the run.
bool keep_existing(Run& run, const DeviceRow& d, LedgerRow& l, const std::string& path) {
    if (run.options.force || os_file_kind(path) != OsFileKind::regular) return false;
    std::string content;
    std::string error;
    if (!read_input(path, IMAGE_MAX_SIZE, &content, &error)) return false;
    ImageFacts facts;
    std::string why;
    run.cpu_slots.acquire();
    const bool complete = check_image(content, d.request, {d.code_given, true}, &facts, &why);
    run.cpu_slots.release();
    bool keep = complete && (d.code_given || run.codes.claim(facts.setup_code));
    if (keep && os_is_open_to_others(path) && !os_make_private(path, &error)) keep = false;
    if (keep) {
        l.sha256 = sha256_hex(content);
        l.uuid = facts.uuid;
        l.setup_code = facts.setup_code;
        l.status = RowStatus::kept;
    }
    wipe_string(&content);
    return keep;
}

void make_image(Run& run, DeviceRow& d, LedgerRow& l, const std::string& path) {
    ImageRequest request = d.request;
    if (!d.code_given && !run.codes.draw(&request.setup_code)) {
        return run.fail(d, l, "the random source failed");
    }
    std::string text;
    std::string content;
    std::string reason;
    ImageFacts facts;
    run.cpu_slots.acquire();
    if (!build_request(request, &text)) {
        reason = "the random source failed";
    } else if (const int32_t rc = generate_image(text, &content); rc < 0) {
        reason = "image refused: result " + std::to_string(rc) + ": " + gen_result_meaning(rc);
    } else if (std::string why; !check_image(content, request, {true, false}, &facts, &why)) {
        // Checked before anything is written, so that a faulty image never
        // reaches the production line.
        reason = "the library's image does not read back as this row's values: " + why;
    }
    run.cpu_slots.release();
    wipe_string(&text);
    if (reason.empty() && !os_write_file_atomically(path, content, &reason)) {
        // reason set by the writer
    }
    if (reason.empty()) {
        l.sha256 = sha256_hex(content);
        l.uuid = facts.uuid;
        l.setup_code = request.setup_code;
        l.status = RowStatus::written;
    }
    wipe_string(&content);
    if (!reason.empty()) run.fail(d, l, reason);
}

void work(Run& run) {
    for (;;) {
        if (run.stop.load() || os_interrupted()) return;
        const size_t i = run.next.fetch_add(1);
        if (i >= run.rows.size()) return;
        DeviceRow& d = run.rows[i];
        LedgerRow& l = run.ledger[i];
        if (d.valid) {
            const std::string path = run.options.dir + "/" + l.file;
            if (!keep_existing(run, d, l, path)) make_image(run, d, l, path);
        }
        run.finish_one();
    }
}

// Runs the workers with a progress display until all rows are done, the run
// stops at a failure, or an interrupt arrives.
void run_workers(Run& run, unsigned jobs, Progress& progress) {
    // Each image is computed by one of `jobs` CPU slots, then written and
    // flushed to disk outside its slot: with twice as many workers as
    // slots, one image's flush overlaps the next one's exponentiation, so
    // the cores stay busy while the disk catches up.
    std::vector<std::thread> workers;
    workers.reserve(2 * jobs);
    for (unsigned j = 0; j < 2 * jobs; ++j) workers.emplace_back(work, std::ref(run));
    {
        std::unique_lock lock(run.progress_mutex);
        while (run.done.load() < run.rows.size() && !run.stop.load() && !os_interrupted()) {
            run.progress_changed.wait_for(lock, std::chrono::milliseconds(100));
            progress.show(run.done.load(), false);
        }
    }
    for (std::thread& w : workers) w.join();
    progress.show(run.done.load(), true);
}

std::vector<LedgerRow> plan_ledger(const std::vector<DeviceRow>& rows) {
    std::vector<LedgerRow> ledger(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const DeviceRow& d = rows[i];
        LedgerRow& l = ledger[i];
        l.row = d.row;
        l.name = d.name;
        l.file = image_file_name(d.row, d.name);
        l.setup_id = d.request.setup_id;
        if (d.request.uuid) l.uuid = format_uuid(*d.request.uuid);
        if (!d.valid) {
            l.status = RowStatus::failed;
            l.reason = d.reason;
        }
    }
    return ledger;
}

// Holds back room for the final records and replaces the records of an
// earlier run with ones that list no image. False, with nothing touched but
// the records, after printing the reason.
bool start_records(const BatchOptions& o, const std::vector<LedgerRow>& ledger, unsigned jobs,
                   const std::string& room) {
    // The room is a temporary file sized for the finished records, given
    // back just before they are written: a disk that the images fill still
    // takes them. Without --keep-going, at most the writes in flight fail,
    // one per worker, each with a reason.
    std::string error;
    const size_t size = ledger_room(ledger, o.keep_going ? ledger.size() : 2 * size_t{jobs},
                                    o.dir.size() + 160);
    if (!os_write_file_atomically(room, std::string(size, '\0'), &error)) {
        diag("batch: cannot write into %s (room for the run's records): %s; nothing written",
             o.dir.c_str(), error.c_str());
        return false;
    }
    // Before the first image is touched, the records say that no row has
    // run: a run that dies from here on leaves records that are true.
    if (!write_ledger(o.dir, ledger, &error)) {
        diag("batch: cannot write into %s: %s; nothing written", o.dir.c_str(), error.c_str());
        os_remove_file(room);
        return false;
    }
    return true;
}

// Counts the outcome and writes the final records in place of the room.
void finish_records(const BatchOptions& o, std::vector<LedgerRow>& ledger, const std::string& room,
                    BatchSummary* summary) {
    std::string error;
    if (!os_sync_directory(o.dir, &error)) diag("batch: %s", error.c_str());
    for (const LedgerRow& l : ledger) {
        switch (l.status) {
            case RowStatus::written: ++summary->written; break;
            case RowStatus::kept: ++summary->kept; break;
            case RowStatus::failed: ++summary->failed; break;
            case RowStatus::not_run: ++summary->not_run; break;
        }
    }
    os_remove_file(room);
    summary->records_written = write_ledger(o.dir, ledger, &error);
    if (summary->records_written) {
        if (!os_sync_directory(o.dir, &error)) diag("batch: %s", error.c_str());
    } else {
        diag("batch: the run's records are not up to date: %s (each file left is the last complete "
             "one and true, but may list rows as not run)",
             error.c_str());
    }
    for (LedgerRow& l : ledger) secure_wipe(&l.setup_code, sizeof l.setup_code);
}

int dry_run(const std::vector<DeviceRow>& rows, size_t bad, const BatchOptions& o) {
    if (o.print_summary && o.json) {
        std::printf("{\"dry_run\": true, \"rows\": %zu, \"bad\": %zu}\n", rows.size(), bad);
    } else if (o.print_summary) {
        std::printf("%zu rows checked: %zu bad; nothing written\n", rows.size(), bad);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag("batch: cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return bad == 0 ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

}  // namespace

int run_batch(const BatchOptions& o, BatchSummary* summary) {
    *summary = BatchSummary{};
    summary->dir = o.dir;
    std::vector<DeviceRow> rows;
    size_t bad = 0;
    if (!read_device_rows({o.devices, o.ignored_columns, "batch"}, &rows, &bad)) {
        return EXIT_BAD_INPUT;
    }
    if (o.dry_run) return dry_run(rows, bad, o);
    if (bad > 0 && !o.keep_going) {
        diag("batch: %zu bad rows; nothing written (--keep-going skips bad rows)", bad);
        return EXIT_BAD_INPUT;
    }

    OsDirectoryLock lock;
    if (!open_output_directory(o.dir, &lock)) return EXIT_BAD_INPUT;
    std::vector<LedgerRow> ledger = plan_ledger(rows);
    summary->rows = rows.size();
    summary->stale = report_stale_images(o.dir, ledger);

    // From here the run answers interrupts itself: it lets the writes in
    // flight finish and then records what it did.
    os_take_interrupts();
    unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min({jobs, JOBS_MAX, static_cast<unsigned>(std::max<size_t>(1, rows.size()))});
    const std::string room = o.dir + "/" + TEMPORARY_PREFIX + "records-room";
    if (!start_records(o, ledger, jobs, room)) {
        os_unlock_directory(&lock);
        return EXIT_BAD_INPUT;
    }
    summary->manifest = o.dir + "/" + MANIFEST_NAME;
    summary->labels = o.dir + "/" + LABELS_NAME;

    Progress progress(rows.size(), o.quiet);
    {
        Run run(o, rows, ledger, jobs);
        for (const DeviceRow& d : rows) {
            if (d.valid && d.code_given) run.codes.claim(d.request.setup_code);
        }
        run_workers(run, jobs, progress);
    }
    summary->seconds = progress.elapsed();
    finish_records(o, ledger, room, summary);
    os_unlock_directory(&lock);
    // An interrupt that came after the last row leaves a finished run.
    summary->interrupted = os_interrupted() && summary->not_run > 0;

    if (summary->interrupted) {
        diag("batch: interrupted: %zu written, %zu kept, %zu not run%s; run again to resume",
             summary->written, summary->kept, summary->not_run,
             summary->failed > 0 ? (", " + std::to_string(summary->failed) + " failed").c_str() : "");
        return EXIT_INTERRUPTED;
    }
    const bool complete = summary->failed == 0 && summary->not_run == 0;
    return complete && summary->records_written ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

bool print_batch_summary(const BatchSummary& s, bool json) {
    const double rate = s.seconds > 0 ? static_cast<double>(s.written) / s.seconds : 0.0;
    if (json) {
        // The records' paths only when they hold this run: a script that
        // reads the manifest from here never reads a stale one.
        const auto path = [&](const std::string& p) {
            return s.records_written ? json_string(p) : std::string("null");
        };
        std::printf("{\n  \"directory\": %s,\n  \"rows\": %zu,\n  \"written\": %zu,\n"
                    "  \"kept\": %zu,\n  \"failed\": %zu,\n  \"not_run\": %zu,\n"
                    "  \"stale\": %zu,\n  \"interrupted\": %s,\n  \"seconds\": %.3f,\n"
                    "  \"images_per_second\": %.1f,\n  \"manifest\": %s,\n  \"labels\": %s\n}\n",
                    json_string(s.dir).c_str(), s.rows, s.written, s.kept, s.failed, s.not_run,
                    s.stale, s.interrupted ? "true" : "false", s.seconds, rate,
                    path(s.manifest).c_str(), path(s.labels).c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout);
    }
    std::printf("%zu images in %s: %zu written, %zu kept, %zu failed, %zu not run; %.2f s, "
                "%.1f images/s; ",
                s.written + s.kept, s.dir.c_str(), s.written, s.kept, s.failed, s.not_run,
                s.seconds, rate);
    if (s.records_written) {
        std::printf("manifest %s, labels %s\n", s.manifest.c_str(), s.labels.c_str());
    } else {
        std::printf("manifest and labels NOT written\n");
    }
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void add_batch_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<BatchOptions>();
    CLI::App* batch = app.add_subcommand(
        "batch",
        "A production run: one image per row of DEVICES.csv (header: base, setup_id, optional "
        "setup_code, uuid, payload, name) into DIR, each written atomically and owner-only. An "
        "empty or absent setup_code gets a fresh random code. DIR/manifest.csv lists every row "
        "(file, SHA-256, status); DIR/labels.csv holds the codes to print on the labels. A rerun "
        "keeps images that check.");
    batch->add_option("DEVICES", o->devices, "The devices CSV; '-' reads standard input")->required();
    CLI::Option* output =
        batch->add_option("-o,--output", o->dir, "Directory for the images (created owner-only)");
    // Each of the -j slots has two worker threads, so that one image's flush
    // to disk overlaps the next one's computation.
    batch->add_option("-j,--jobs", o->jobs,
                      "Images computed at once (default: one per CPU); each has two worker "
                      "threads, so the default runs twice as many threads as CPUs and one "
                      "image's flush to disk overlaps the next one's computation")
        ->check(CLI::Range(1u, JOBS_MAX));
    batch->add_flag("--keep-going", o->keep_going, "Report bad rows and go on with the others");
    batch->add_flag("--force", o->force, "Rewrite images that exist and are complete");
    batch->add_flag("-q,--quiet", o->quiet, "No progress output");
    batch->add_flag(
        "--dry-run", o->dry_run, "Read and check every row, report every bad one, write nothing");
    batch->add_option("--ignore-column", o->ignored_columns,
                      "Skip this CSV column (repeatable)");
    batch->add_flag("--json", o->json,
                    "The summary on standard output as JSON: counts, directory, manifest and "
                    "labels paths (null when not written); also after an interrupt");
    batch->callback([o, output, exit_code] {
        if (!o->dry_run && output->count() == 0) {
            diag("batch: --output DIR is required (or --dry-run)");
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
            diag("batch: cannot write to standard output");
            if (*exit_code == EXIT_SUCCESS_CODE) *exit_code = EXIT_BAD_INPUT;
        }
    });
}
