#include "run/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/commands.h"
#include "common/input.h"
#include "common/report.h"
#include "common/secrets.h"
#include "common/text.h"
#include "image/generate.h"
#include "image/image_check.h"
#include "image/request_values.h"
#include "image/static_image.h"
#include "os/os.h"
#include "platform/platform.h"
#include "run/device_rows.h"
#include "run/run_ledger.h"
#include "run/setup_codes.h"

namespace statichex_tool {

namespace {

constexpr unsigned JOBS_MAX = 256;
constexpr size_t IMAGE_MAX_SIZE = 8192;

class Progress {
   public:
    Progress(size_t total, bool quiet)
        : total_(total), quiet_(quiet || total == 0), terminal_(os_stderr_is_terminal()) {}

    // rows: rows finished (images, failures and bad rows alike); images:
    // written or kept. The count shown is of images, so that a failed row
    // never shows as done.
    void show(size_t rows, size_t images, size_t failed, bool final) {
        if (quiet_) return;
        const double seconds = elapsed();
        const double rate = seconds > 0 ? static_cast<double>(images) / seconds : 0;
        const double row_rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
        const double left = row_rate > 0 ? static_cast<double>(total_ - rows) / row_rate : 0;
        const std::string failures = failed > 0 ? ", " + std::to_string(failed) + " failed" : "";
        if (terminal_) {
            constexpr size_t width = 30;
            const size_t filled = images * width / total_;
            std::fprintf(stderr, "\r%zu/%zu [%s%s]%s %.1f images/s, %s left ", images, total_,
                         std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                         failures.c_str(), rate, duration(left).c_str());
            if (final) std::fputc('\n', stderr);
            std::fflush(stderr);
        } else {
            // Plain lines at each tenth of the run, for logs, and one at the end.
            const size_t tenth = rows * 10 / total_;
            if (rows == last_rows_ || (tenth == last_tenth_ && !final)) return;
            last_tenth_ = tenth;
            last_rows_ = rows;
            std::fprintf(stderr,
                         "statichex: batch: %zu/%zu images (%zu%%)%s, %.1f images/s, %s left\n",
                         images, total_, images * 100 / total_, failures.c_str(), rate,
                         duration(left).c_str());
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
    size_t last_rows_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Opens the output directory (creating it owner-only), refuses one that
// another user could change, and locks it, so that two runs never write
// into it at once and every file of the run is reached through the held
// directory; then removes a killed run's temporaries (they may hold
// complete images or labels: secrets).
bool open_output_directory(const std::string& dir, OsRunDirectory* run) {
    std::string error;
    if (!os_open_run_directory(dir, run, &error)) {
        diag("batch: %s", error.c_str());
        return false;
    }
    if (run->readable_by_others) {
        diag("batch: warning: %s is open to other users; images hold secrets (chmod 700 %s)",
             dir.c_str(), dir.c_str());
    }
    const int removed = os_remove_stale_temporaries(dir);
    if (removed > 0) diag("batch: removed %d temporary files of an interrupted run", removed);
    return true;
}

// Files in dir that look like images but belong to no row of this run (an
// earlier run's row that is gone from the CSV, or whose values changed).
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
        if (os_file_kind(join_path(dir, name)) != OsFileKind::regular) continue;
        diag("batch: warning: %s belongs to no row of this run (an earlier run's image of a row "
             "that is gone or changed?); left in place",
             join_path(dir, name).c_str());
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

// What the directory's earlier records say about the file a row is given.
struct Prior {
    bool listed = false;  // an earlier manifest names this file
    bool issued = false;  // a labels.csv may have shown the code of its image
};

// The state that the workers share.
struct Run {
    const BatchOptions& options;
    std::vector<DeviceRow>& rows;
    std::vector<LedgerRow>& ledger;
    const std::vector<Prior>& prior;
    SetupCodeRegistry codes;
    CpuSlots cpu_slots;
    std::vector<std::string> not_kept;  // per row: why its file was not kept, empty if kept
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> images{0};
    std::atomic<size_t> failed{0};
    std::atomic<size_t> new_codes{0};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::mutex progress_mutex;
    std::condition_variable progress_changed;

    Run(const BatchOptions& o, std::vector<DeviceRow>& r, std::vector<LedgerRow>& l,
        const std::vector<Prior>& p, unsigned jobs)
        : options(o),
          rows(r),
          ledger(l),
          prior(p),
          codes(o.random ? o.random : RandomU32(secure_random_u32)),
          cpu_slots(jobs),
          not_kept(r.size()) {}

    const char* devices() const {
        return options.devices == "-" ? "standard input" : options.devices.c_str();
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
            diag("batch: %s:%zu: row %zu: %s", devices(), d.line, d.row, reason.c_str());
        }
        if (!options.keep_going) {
            stop.store(true);
            wake();
        }
    }
};

// Whether the file already holds this row's complete image, verifier
// included, which a rerun keeps. A row whose code the run draws is checked
// against the code stored in the image, which must also be unique in the
// run. *why_not says why not, in words that follow "its image".
bool keep_existing(Run& run, const DeviceRow& d, LedgerRow& l, const std::string& path,
                   std::string* why_not) {
    if (run.options.force) {
        *why_not = "is rewritten by --force";
        return false;
    }
    // One descriptor for every step (type, owner and links checked, made
    // owner-only, read), so that nothing can be swapped in between.
    std::string content;
    switch (os_read_own_file(path, IMAGE_MAX_SIZE, &content, why_not)) {
        case OsOwnFile::ok:
            break;
        case OsOwnFile::missing:
            *why_not = "is missing";
            return false;
        case OsOwnFile::not_own:
        case OsOwnFile::unreadable:
            return false;
    }
    ImageFacts facts;
    std::string why;
    run.cpu_slots.acquire();
    const bool complete = check_image(content, d.request, {d.code_given, true}, &facts, &why);
    run.cpu_slots.release();
    bool keep = complete;
    if (!complete) {
        *why_not = "fails its check (" + why + ")";
    } else if (!d.code_given && !run.codes.claim(facts.setup_code)) {
        keep = false;
        *why_not = "holds the setup code of another row's image or of the CSV";
    }
    if (keep) {
        l.sha256 = sha256_hex(content);
        l.uuid = facts.uuid;
        l.setup_code = facts.setup_code;
        l.status = RowStatus::kept;
    }
    wipe_string(&content);
    return keep;
}

// A row whose generated code a label may show, and whose image is not kept:
// the new code is announced (or, with --no-new-codes, refused), never silent.
// False when the row is refused.
bool allow_new_code(Run& run, size_t i, const std::string& path) {
    const DeviceRow& d = run.rows[i];
    LedgerRow& l = run.ledger[i];
    if (d.code_given || !run.prior[i].issued) return true;
    const std::string who =
        "row " + std::to_string(d.row) + (d.name.empty() ? "" : " (" + d.name + ")") + ", " + path;
    if (run.options.no_new_codes) {
        run.fail(d, l,
                 "its image " + run.not_kept[i] + "; no new setup code (--no-new-codes): restore " +
                     path +
                     " from a backup and run again, or run without --no-new-codes and "
                     "reprint its label");
        return false;
    }
    l.new_code = true;
    run.new_codes.fetch_add(1);
    std::lock_guard lock(run.report_mutex);
    diag("batch: %s:%zu: %s: its image %s; it gets a NEW setup code: the label printed for it "
         "is wrong and must be reprinted from labels.csv",
         run.devices(), d.line, who.c_str(), run.not_kept[i].c_str());
    return true;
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
        run.images.fetch_add(1);
    }
    wipe_string(&content);
    secure_wipe(&request.setup_code, sizeof request.setup_code);
    if (!reason.empty()) run.fail(d, l, reason);
}

// The first pass: every row's existing file is checked, and a kept image's
// code claimed, before the second pass draws any code: a drawn code can then
// never be one that a kept image turns out to hold.
void check_rows(Run& run) {
    for (;;) {
        if (run.stop.load() || os_interrupted()) return;
        const size_t i = run.next.fetch_add(1);
        if (i >= run.rows.size()) return;
        DeviceRow& d = run.rows[i];
        LedgerRow& l = run.ledger[i];
        if (!d.valid) {
            run.failed.fetch_add(1);
            run.finish_one();
        } else if (keep_existing(run, d, l, join_path(run.options.dir, l.file), &run.not_kept[i])) {
            run.images.fetch_add(1);
            run.finish_one();
        }
        scrub_stack();
    }
}

void make_rows(Run& run) {
    for (;;) {
        if (run.stop.load() || os_interrupted()) return;
        const size_t i = run.next.fetch_add(1);
        if (i >= run.rows.size()) return;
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
        scrub_stack();
    }
}

// Runs one pass on the workers with a progress display until all its rows
// are done, the run stops at a failure, or an interrupt arrives.
void run_pass(Run& run, void (*pass)(Run&), unsigned jobs, Progress& progress) {
    // Each image is computed by one of `jobs` CPU slots, then written and
    // flushed to disk outside its slot: with twice as many workers as
    // slots, one image's flush overlaps the next one's exponentiation, so
    // the cores stay busy while the disk catches up.
    run.next.store(0);
    std::atomic<unsigned> running{2 * jobs};
    std::vector<std::thread> workers;
    workers.reserve(2 * jobs);
    for (unsigned j = 0; j < 2 * jobs; ++j) {
        workers.emplace_back([&run, &running, pass] {
            pass(run);
            if (running.fetch_sub(1) == 1) run.wake();
        });
    }
    {
        std::unique_lock lock(run.progress_mutex);
        while (running.load() > 0 && !run.stop.load() && !os_interrupted()) {
            run.progress_changed.wait_for(lock, std::chrono::milliseconds(100));
            progress.show(run.done.load(), run.images.load(), run.failed.load(), false);
        }
    }
    for (std::thread& w : workers) w.join();
}

// The directory's earlier manifest, or none. False, after saying why, when
// a record there is not one that the tool wrote: it is never replaced.
bool read_earlier_records(const std::string& dir, std::vector<RecordedRow>* earlier) {
    std::string error;
    const RecordRead manifest = read_manifest(dir, earlier, &error);
    const RecordRead labels = manifest == RecordRead::ok || manifest == RecordRead::missing
                                  ? probe_labels(dir, &error)
                                  : manifest;
    for (const RecordRead r : {manifest, labels}) {
        if (r == RecordRead::foreign) {
            diag("batch: %s; nothing written: statichex never replaces a file that it did not "
                 "write (move it away, or give another --output directory)",
                 error.c_str());
            return false;
        }
        if (r == RecordRead::unreadable) {
            diag("batch: %s; nothing written", error.c_str());
            return false;
        }
    }
    return true;
}

// Whether name is a file name that image_file_name gives a row of this
// name, whatever its number and copy.
bool named_for(const std::string& file, const std::string& name) {
    const std::string want = image_file_name(0, name);  // "0000-name.hex"
    const auto rest = [](const std::string& f) {
        return f.substr(std::min(f.find_first_not_of("0123456789"), f.size()));
    };
    const std::string tail = rest(want);                       // "-name.hex"
    const std::string stem = tail.substr(0, tail.size() - 4);  // "-name"
    const std::string have = rest(file);
    if (have == tail) return true;
    if (have.rfind(stem + "-", 0) != 0 || have.size() <= stem.size() + 5) return false;
    const std::string copy = have.substr(stem.size() + 1, have.size() - stem.size() - 5);
    return copy.find_first_not_of("0123456789") == std::string::npos && have.ends_with(".hex");
}

// Gives each row its file. A row whose values an earlier manifest lists
// keeps that row's file (so a code on a printed label stays with its
// device whatever rows are inserted, removed or moved); rows with identical
// values are matched in their order. A row that no manifest lists (left
// out of the CSV for a run, then put back) takes a file named for it that
// no other row has and that holds its values. Every other row gets a name
// from its number and name that no earlier row uses.
std::vector<LedgerRow> plan_ledger(const std::string& dir, const std::vector<DeviceRow>& rows,
                                   const std::vector<RecordedRow>& earlier,
                                   std::vector<Prior>* prior) {
    std::vector<LedgerRow> ledger(rows.size());
    prior->assign(rows.size(), Prior{});
    std::map<std::string, const RecordedRow*> listed;
    for (const RecordedRow& e : earlier) listed.emplace(e.file, &e);
    const auto issued = [](const RecordedRow& e) {
        return e.status == "written" || e.status == "kept" || e.issued == "yes";
    };
    const std::vector<size_t> match = match_recorded_rows(rows, earlier);
    std::set<std::string> taken;
    for (size_t i = 0; i < rows.size(); ++i) {
        const DeviceRow& d = rows[i];
        LedgerRow& l = ledger[i];
        l.row = d.row;
        l.name = d.name;
        l.setup_id = d.request.setup_id;
        if (d.request.uuid) l.uuid = format_uuid(*d.request.uuid);
        if (!d.valid) {
            l.status = RowStatus::failed;
            l.reason = d.reason;
            continue;
        }
        l.key = row_key(d);
        if (match[i] == NO_ENTRY) continue;
        const RecordedRow& e = earlier[match[i]];
        if (!looks_like_image_file_name(e.file) || !taken.insert(e.file).second) continue;
        l.file = e.file;
        (*prior)[i] = {true, issued(e)};
        l.issued = issued(e);
    }
    std::vector<std::string> names;
    std::string error;
    if (!os_list_directory(dir, &names, &error)) names.clear();
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i < rows.size(); ++i) {
        LedgerRow& l = ledger[i];
        if (!rows[i].valid || !l.file.empty()) continue;
        for (const std::string& name : names) {
            if (taken.count(name) != 0 || !looks_like_image_file_name(name) ||
                !named_for(name, l.name)) {
                continue;
            }
            std::string content;
            ImageFacts facts;
            std::string why;
            const bool holds =
                read_input(join_path(dir, name), IMAGE_MAX_SIZE, &content, &error) &&
                check_image(content, rows[i].request, {rows[i].code_given, false}, &facts, &why);
            wipe_string(&content);
            if (!holds) continue;
            taken.insert(name);
            l.file = name;
            if (auto e = listed.find(name); e != listed.end()) {
                (*prior)[i] = {true, issued(*e->second)};
                l.issued = issued(*e->second);
            }
            break;
        }
    }
    for (LedgerRow& l : ledger) {
        for (unsigned copy = 1; l.file.empty(); ++copy) {
            const std::string name = image_file_name(l.row, l.name, copy);
            // An earlier row's file is replaced only by that row.
            if (taken.count(name) == 0 && listed.count(name) == 0) {
                taken.insert(name);
                l.file = name;
            }
        }
    }
    return ledger;
}

// Whether a row's file may be replaced: a file an earlier manifest lists,
// or one that reads as a static-data image. Anything else under an image's
// name (another program's file, a link, a directory) stops the run.
bool files_are_ours(const std::string& dir, const std::vector<DeviceRow>& rows,
                    const std::vector<LedgerRow>& ledger, const std::vector<Prior>& prior) {
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        const std::string path = join_path(dir, ledger[i].file);
        const OsFileKind kind = os_file_kind(path);
        if (kind == OsFileKind::missing) continue;
        bool ours = kind == OsFileKind::regular && prior[i].listed;
        if (kind == OsFileKind::regular && !ours) {
            StaticImage image;
            std::string reason;
            ours = load_static_image(path, &image, &reason) == ImageLoad::ok;
        }
        if (!ours) {
            diag("batch: %s is not an image that statichex wrote (row %zu's file name); nothing "
                 "written: statichex never replaces a file that it did not write (move it away, "
                 "or give another --output directory)",
                 path.c_str(), rows[i].row);
            return false;
        }
    }
    return true;
}

std::string path_or_not(const std::string& path, bool written) {
    return written ? path + " written" : path + " NOT written";
}

// Holds back room for the final records and replaces the records of an
// earlier run with ones that list no image. False, after saying which file
// was replaced and which not, when that fails: no image is touched then.
bool start_records(const BatchOptions& o, const std::vector<LedgerRow>& ledger, unsigned jobs,
                   const std::string& room, const std::string& record) {
    // The room is a temporary file sized for the finished records, given
    // back just before they are written: a disk that the images fill still
    // takes them. Without --keep-going, at most the writes in flight fail,
    // one per worker, each with a reason.
    std::string error;
    const size_t size = ledger_room(ledger, o.keep_going ? ledger.size() : 2 * size_t{jobs},
                                    o.dir.size() + (o.no_new_codes ? 360 : 160));
    if (!os_write_file_atomically(room, std::string(size, '\0'), &error)) {
        diag("batch: cannot write into %s (room for the run's records): %s; nothing written",
             o.dir.c_str(), error.c_str());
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
        diag("batch: %s; nothing written (%s and %s are as they were)", w.labels_error.c_str(),
             manifest.c_str(), labels.c_str());
    } else {
        diag("batch: %s; %s replaced by one that lists no image, %s is as it was; no image "
             "written",
             w.manifest_error.c_str(), labels.c_str(), manifest.c_str());
    }
    os_remove_file(room);
    return false;
}

// Counts the outcome and writes the final records in place of the room.
// False when the directory could not be flushed after the records (they
// are written, but a crash could still lose them).
bool finish_records(const BatchOptions& o, std::vector<LedgerRow>& ledger, const std::string& room,
                    const std::string& record, BatchSummary* summary) {
    std::string error;
    // The images' renames reach the disk before the records that list them.
    if (!os_sync_directory(o.dir, &error)) diag("batch: %s", error.c_str());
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
        if (l.status == RowStatus::written || l.status == RowStatus::kept) l.issued = true;
    }
    os_remove_file(room);
    LedgerWrite w;
    write_ledger(o.dir, ledger, record, false, &w);
    summary->labels_written = w.labels;
    summary->manifest_written = w.manifest;
    summary->records_written = w.labels && w.manifest;
    summary->record = record;
    const bool flushed = os_sync_directory(o.dir, &error);
    if (!flushed) diag("batch: %s: the records may not survive a crash", error.c_str());
    if (!w.labels || !w.manifest) {
        const std::string both = (w.labels ? "" : w.labels_error) +
                                 (!w.labels && !w.manifest ? "; " : "") +
                                 (w.manifest ? "" : w.manifest_error);
        diag("batch: %s; %s, %s. A file NOT written is still the one written at the start of "
             "this run, which lists no image or code: run batch again to write it (complete "
             "images are kept)",
             both.c_str(), path_or_not(summary->labels, w.labels).c_str(),
             path_or_not(summary->manifest, w.manifest).c_str());
    }
    for (LedgerRow& l : ledger) secure_wipe(&l.setup_code, sizeof l.setup_code);
    return flushed;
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
    if (!read_device_rows({.path = o.devices,
                           .ignored_columns = o.ignored_columns,
                           .command = "batch",
                           .allow_duplicate_codes = o.allow_duplicate_codes,
                           .separator = o.separator},
                          &rows, &bad)) {
        return EXIT_BAD_INPUT;
    }
    if (o.dry_run) return dry_run(rows, bad, o);
    if (bad > 0 && !o.keep_going) {
        diag("batch: %zu bad rows; nothing written (--keep-going skips bad rows)", bad);
        return EXIT_BAD_INPUT;
    }

    OsRunDirectory directory;
    struct Close {
        OsRunDirectory* directory;
        ~Close() { os_close_directory(directory); }
    } close_directory{&directory};
    if (!open_output_directory(o.dir, &directory)) return EXIT_BAD_INPUT;
    std::vector<RecordedRow> earlier;
    if (!read_earlier_records(o.dir, &earlier)) return EXIT_BAD_INPUT;
    std::vector<Prior> prior;
    std::vector<LedgerRow> ledger = plan_ledger(o.dir, rows, earlier, &prior);
    if (!files_are_ours(o.dir, rows, ledger, prior)) return EXIT_BAD_INPUT;
    summary->rows = rows.size();
    summary->stale = report_stale_images(o.dir, ledger);

    // From here the run answers interrupts itself: it lets the writes in
    // flight finish and then records what it did.
    os_take_interrupts();
    unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min({jobs, JOBS_MAX, static_cast<unsigned>(std::max<size_t>(1, rows.size()))});
    const std::string room = join_path(o.dir, std::string(TEMPORARY_PREFIX) + "records-room");
    const std::string run_id = new_run_id();
    if (!start_records(o, ledger, jobs, room, run_id + ".1")) return EXIT_BAD_INPUT;
    summary->manifest = join_path(o.dir, MANIFEST_NAME);
    summary->labels = join_path(o.dir, LABELS_NAME);

    Progress progress(rows.size(), o.quiet);
    {
        Run run(o, rows, ledger, prior, jobs);
        for (const DeviceRow& d : rows) {
            if (d.valid && d.code_given) (void)run.codes.claim(d.request.setup_code);
        }
        run_pass(run, check_rows, jobs, progress);
        run_pass(run, make_rows, jobs, progress);
        progress.show(run.done.load(), run.images.load(), run.failed.load(), true);
        summary->new_codes = run.new_codes.load();
    }
    summary->seconds = progress.elapsed();
    const bool flushed = finish_records(o, ledger, room, run_id + ".2", summary);
    // An interrupt that came after the last row leaves a finished run.
    summary->interrupted = os_interrupted() && summary->not_run > 0;

    if (summary->interrupted) {
        diag("batch: interrupted: %zu written, %zu kept, %zu not run%s; run again to resume",
             summary->written, summary->kept, summary->not_run,
             summary->failed > 0 ? (", " + std::to_string(summary->failed) + " failed").c_str()
                                 : "");
        return EXIT_INTERRUPTED;
    }
    const bool complete = summary->failed == 0 && summary->not_run == 0;
    const bool recorded = summary->records_written && flushed;
    return complete && recorded && !tool_output_failed() ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

bool print_batch_summary(const BatchSummary& s, bool json) {
    // Kept images count: each is checked with one exponentiation, as long
    // as making it takes.
    const double rate = s.seconds > 0 ? static_cast<double>(s.written + s.kept) / s.seconds : 0.0;
    if (json) {
        // A record's path only when it holds this run's end: a script that
        // reads the manifest from here never reads a stale one.
        const auto path = [](const std::string& p, bool written) {
            return written ? json_string(p) : std::string("null");
        };
        std::printf("{\n  \"directory\": %s,\n  \"rows\": %zu,\n  \"written\": %zu,\n"
                    "  \"kept\": %zu,\n  \"failed\": %zu,\n  \"not_run\": %zu,\n"
                    "  \"new_codes\": %zu,\n  \"stale\": %zu,\n  \"interrupted\": %s,\n"
                    "  \"seconds\": %.3f,\n  \"images_per_second\": %.1f,\n  \"manifest\": %s,\n"
                    "  \"labels\": %s,\n  \"record\": %s\n}\n",
                    json_string(s.dir).c_str(), s.rows, s.written, s.kept, s.failed, s.not_run,
                    s.new_codes, s.stale, s.interrupted ? "true" : "false", s.seconds, rate,
                    path(s.manifest, s.manifest_written).c_str(),
                    path(s.labels, s.labels_written).c_str(), json_string(s.record).c_str());
        return std::fflush(stdout) == 0 && !std::ferror(stdout);
    }
    const std::string new_codes =
        s.new_codes > 0 ? ", " + std::to_string(s.new_codes) + " with a NEW code (reprint labels)"
                        : "";
    std::printf("%zu images in %s: %zu written%s, %zu kept, %zu failed, %zu not run; %.2f s, "
                "%.1f images/s; ",
                s.written + s.kept, s.dir.c_str(), s.written, new_codes.c_str(), s.kept, s.failed,
                s.not_run, s.seconds, rate);
    if (s.records_written) {
        std::printf("manifest %s, labels %s\n", s.manifest.c_str(), s.labels.c_str());
    } else if (s.manifest_written || s.labels_written) {
        std::printf("manifest %s, labels %s\n",
                    s.manifest_written ? s.manifest.c_str() : "NOT written",
                    s.labels_written ? s.labels.c_str() : "NOT written");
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

}  // namespace statichex_tool
