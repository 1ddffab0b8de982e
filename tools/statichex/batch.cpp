#include "batch.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "commands.h"
#include "csv_reader.h"
#include "os.h"
#include "platform/platform.h"
#include "request.h"
#include "static_image.h"
#include "tool.h"

namespace {

constexpr size_t DEVICES_MAX_SIZE = 64u << 20;
constexpr size_t NAME_MAX_LENGTH = 40;
constexpr unsigned JOBS_MAX = 256;
constexpr char MANIFEST_NAME[] = "manifest.csv";

enum class Column { base, setup_code, setup_id, uuid, payload, name };
const std::map<std::string, Column, std::less<>> COLUMNS = {
    {"base", Column::base},       {"setup_code", Column::setup_code},
    {"setup_id", Column::setup_id}, {"uuid", Column::uuid},
    {"payload", Column::payload}, {"name", Column::name},
};

enum class Status { pending, written, kept, failed };

const char* status_text(Status s) {
    switch (s) {
        case Status::written: return "written";
        case Status::kept: return "kept";
        case Status::failed: return "failed";
        case Status::pending: break;
    }
    return "not-run";
}

struct Device {
    size_t row = 0;   // 1 for the first row after the header
    size_t line = 0;  // where the row begins in the CSV
    std::string name;
    std::string file;
    ImageRequest request;
    bool valid = false;
    Status status = Status::pending;
    std::string sha256;
};

// The file name of a row: its number (at least four digits), then the name
// reduced to letters, digits, '_' and single '-', at most NAME_MAX_LENGTH
// characters. The number alone is unique, and a name never holds '.' or
// '/', so no two rows share a file and none leaves the directory.
std::string file_name(size_t row, const std::string& name) {
    std::string safe;
    for (unsigned char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            if (safe.size() == NAME_MAX_LENGTH) break;
            safe.push_back(static_cast<char>(c));
        } else if (!safe.empty() && safe.back() != '-' && safe.size() < NAME_MAX_LENGTH) {
            safe.push_back('-');
        }
    }
    while (!safe.empty() && safe.back() == '-') safe.pop_back();
    char number[32];
    std::snprintf(number, sizeof number, "%04zu", row);
    return std::string(number) + (safe.empty() ? "" : "-" + safe) + ".hex";
}

std::string csv_escape(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

std::string sha256_hex(std::string_view data) {
    uint8_t digest[32];
    os_sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), digest);
    // Lowercase, as sha256sum prints it.
    std::string text = hex_upper(digest);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct Table {
    std::string path;  // for messages
    std::map<Column, size_t> index;
    size_t width = 0;
};

std::string location(const Table& t, size_t line, size_t column) {
    return t.path + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// Reads the header: known names only, each once, the three required ones
// present. Returns false after printing the reason.
bool read_header(const CsvRecord& header, Table* t) {
    for (size_t i = 0; i < header.fields.size(); ++i) {
        const CsvField& f = header.fields[i];
        auto known = COLUMNS.find(f.value);
        if (known == COLUMNS.end()) {
            diag("batch: %s: unknown column \"%s\" (columns: base, setup_code, setup_id, uuid, "
                 "payload, name)",
                 location(*t, f.line, f.column).c_str(), f.value.c_str());
            return false;
        }
        if (!t->index.emplace(known->second, i).second) {
            diag("batch: %s: column %s named twice", location(*t, f.line, f.column).c_str(),
                 f.value.c_str());
            return false;
        }
    }
    for (const char* required : {"base", "setup_code", "setup_id"}) {
        if (t->index.count(COLUMNS.at(required)) == 0) {
            diag("batch: %s: the header has no column %s", location(*t, header.line, 1).c_str(),
                 required);
            return false;
        }
    }
    t->width = header.fields.size();
    return true;
}

// Checks one row and fills *d; returns the reason it is refused, or empty.
// Messages never repeat a setup code.
std::string read_row(const Table& t, const CsvRecord& record, Device* d) {
    if (record.fields.size() == 1 && record.fields[0].value.empty()) {
        return location(t, record.line, 1) + ": empty line";
    }
    if (record.fields.size() != t.width) {
        return location(t, record.line, 1) + ": the row has " +
               std::to_string(record.fields.size()) + " fields, the header " +
               std::to_string(t.width);
    }
    const auto field = [&](Column c) -> const CsvField* {
        auto i = t.index.find(c);
        return i == t.index.end() ? nullptr : &record.fields[i->second];
    };
    const auto at = [&](const CsvField* f) { return location(t, f->line, f->column) + ": "; };
    ImageRequest& r = d->request;
    if (const CsvField* f = field(Column::base); !parse_base_address(f->value, &r.base)) {
        return at(f) + "base is not a hexadecimal address of 1 to 8 digits";
    }
    if (const CsvField* f = field(Column::setup_code); !parse_setup_code(f->value, &r.setup_code)) {
        return at(f) + "setup_code is not a decimal number of 1 to 8 digits";
    }
    if (const CsvField* f = field(Column::setup_id); !valid_setup_id(f->value)) {
        return at(f) + "setup_id is not 1 to 4 printable ASCII characters without blanks";
    } else {
        r.setup_id = f->value;
    }
    if (const CsvField* f = field(Column::uuid); f != nullptr && !f->value.empty()) {
        std::array<uint8_t, 16> uuid{};
        if (!parse_uuid(f->value, &uuid)) {
            return at(f) + "uuid is not in the 8-4-4-4-12 hexadecimal form";
        }
        r.uuid = uuid;
    }
    if (const CsvField* f = field(Column::payload); f != nullptr && !f->value.empty()) {
        if (!base64_decode_strict(f->value, &r.payload)) return at(f) + "payload is not base64";
        if (r.payload.size() > PAYLOAD_MAX) {
            return at(f) + "payload decodes to " + std::to_string(r.payload.size()) +
                   " bytes; at most 767 fit";
        }
    }
    if (const CsvField* f = field(Column::name); f != nullptr) d->name = f->value;
    if (!fits_segment(r)) {
        return at(field(Column::base)) + "the image would cross a 64 KiB boundary from this base";
    }
    return {};
}

// Whether content reads back strictly as a complete image of d's values.
bool image_holds_row(const std::string& content, const Device& d) {
    HexMemory memory;
    HexError hex_error;
    if (!hex_read(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()),
                  &memory, &hex_error)) {
        return false;
    }
    StaticImage image;
    std::string reason;
    const bool decoded = static_image_decode(memory, &image, &reason);
    for (auto& [start, bytes] : memory.runs) secure_wipe(bytes.data(), bytes.size());
    if (!decoded) return false;
    const ImageRequest& r = d.request;
    if (image.base_address != r.base || static_cast<uint32_t>(image.setup_code) != r.setup_code ||
        setup_id_text(image) != r.setup_id || !image.has_verifier ||
        image.has_payload != !r.payload.empty() || image.payload != r.payload) {
        return false;
    }
    return !(r.uuid && image.has_payload && image.uuid != *r.uuid);
}

// Whether the file at path is a complete image of d's values, which a
// rerun keeps; *content then holds it. A complete image left open to other
// users is narrowed to owner-only.
bool image_is_complete(const std::string& path, const Device& d, std::string* content) {
    if (os_file_kind(path) != OsFileKind::regular) return false;
    std::string error;
    if (!read_input(path, 8192, content, &error) || !image_holds_row(*content, d)) return false;
    return !os_is_open_to_others(path) || os_make_private(path, &error);
}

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

// Opens (creating it owner-only if needed) and locks the output directory,
// so that two runs never write into it at once. Returns false after
// printing the reason.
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
    // A real file tells whether the directory takes new files; permission
    // bits alone do not (they do not bind the superuser, nor a read-only mount).
    const std::string probe = dir + "/" + TEMPORARY_PREFIX + "probe";
    if (!os_write_file_atomically(probe, {}, &error)) {
        diag("batch: cannot write into %s: %s", dir.c_str(), error.c_str());
        os_unlock_directory(lock);
        return false;
    }
    os_remove_file(probe);
    return true;
}

}  // namespace

int run_batch(const BatchOptions& o) {
    std::string text;
    std::string error;
    if (!read_input(o.devices, DEVICES_MAX_SIZE, &text, &error)) {
        diag("batch: %s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<CsvRecord> records;
    CsvSyntaxError syntax;
    Table table{o.devices == "-" ? "standard input" : o.devices, {}, 0};
    const bool parsed = csv_parse(text, &records, &syntax);
    wipe_string(&text);
    const auto wipe_records = [&records] {
        for (CsvRecord& r : records) {
            for (CsvField& f : r.fields) wipe_string(&f.value);
        }
    };
    if (!parsed) {
        diag("batch: %s: %s", location(table, syntax.line, syntax.column).c_str(),
             syntax.reason.c_str());
        wipe_records();
        return EXIT_BAD_INPUT;
    }
    if (records.empty()) {
        diag("batch: %s: no header line", table.path.c_str());
        return EXIT_BAD_INPUT;
    }
    if (!read_header(records[0], &table)) {
        wipe_records();
        return EXIT_BAD_INPUT;
    }

    std::vector<std::unique_ptr<Device>> devices;
    for (size_t i = 1; i < records.size(); ++i) {
        auto d = std::make_unique<Device>();
        d->row = i;
        d->line = records[i].line;
        const std::string reason = read_row(table, records[i], d.get());
        d->valid = reason.empty();
        d->file = file_name(d->row, d->name);
        if (!d->valid) {
            d->status = Status::failed;
            diag("batch: %s", reason.c_str());
            if (!o.keep_going) {
                diag("batch: stopped at row %zu; nothing written (--keep-going skips bad rows)",
                     d->row);
                wipe_records();
                return EXIT_BAD_INPUT;
            }
        }
        devices.push_back(std::move(d));
    }
    wipe_records();

    OsDirectoryLock dir_lock;
    if (!open_output_directory(o.dir, &dir_lock)) return EXIT_BAD_INPUT;

    unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    jobs = std::min({jobs, JOBS_MAX, static_cast<unsigned>(std::max<size_t>(1, devices.size()))});

    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<bool> stop{false};
    std::mutex report_mutex;
    std::mutex progress_mutex;
    std::condition_variable progress_changed;
    const auto finish_one = [&] {
        if (done.fetch_add(1) + 1 == devices.size()) {
            std::lock_guard lock(progress_mutex);
            progress_changed.notify_all();
        }
    };
    const auto report = [&](const Device& d, const std::string& reason) {
        std::lock_guard lock(report_mutex);
        diag("batch: %s:%zu: row %zu: %s", table.path.c_str(), d.line, d.row, reason.c_str());
    };

    // Each image is computed by one of `jobs` CPU slots, then written and
    // flushed to disk outside its slot: with twice as many workers as
    // slots, one image's flush overlaps the next one's exponentiation, so
    // the cores stay busy while the disk catches up.
    std::counting_semaphore<> cpu_slots(static_cast<std::ptrdiff_t>(jobs));
    const auto work = [&] {
        std::string content;
        for (;;) {
            if (stop.load()) return;
            const size_t i = next.fetch_add(1);
            if (i >= devices.size()) return;
            Device& d = *devices[i];
            if (!d.valid) {
                finish_one();
                continue;
            }
            const std::string path = o.dir + "/" + d.file;
            if (!o.force && image_is_complete(path, d, &content)) {
                d.sha256 = sha256_hex(content);
                d.status = Status::kept;
                wipe_string(&content);
                finish_one();
                continue;
            }
            wipe_string(&content);
            std::string request;
            std::string reason;
            cpu_slots.acquire();
            bool made = false;
            if (!build_request(d.request, &request)) {
                reason = "the random source failed";
            } else if (const int32_t rc = generate_image(request, &content); rc < 0) {
                reason = "image refused: result " + std::to_string(rc) + ": " + gen_result_meaning(rc);
            } else if (!image_holds_row(content, d)) {
                // Checked before anything is written, so that a faulty image
                // never reaches the production line.
                reason = "the library's image does not read back as this row's values";
            } else {
                made = true;
            }
            cpu_slots.release();
            if (!made) {
                // reason set above
            } else if (!os_write_file_atomically(path, content, &reason)) {
                // reason set by the writer
            } else {
                d.sha256 = sha256_hex(content);
                d.status = Status::written;
            }
            wipe_string(&request);
            wipe_string(&content);
            if (d.status != Status::written) {
                d.status = Status::failed;
                report(d, reason);
                if (!o.keep_going) {
                    std::lock_guard lock(progress_mutex);
                    stop.store(true);
                    progress_changed.notify_all();
                }
            }
            finish_one();
        }
    };

    Progress progress(devices.size(), o.quiet);
    std::vector<std::thread> workers;
    workers.reserve(2 * jobs);
    for (unsigned j = 0; j < 2 * jobs; ++j) workers.emplace_back(work);
    {
        std::unique_lock lock(progress_mutex);
        while (done.load() < devices.size() && !stop.load()) {
            progress_changed.wait_for(lock, std::chrono::milliseconds(200));
            progress.show(done.load(), false);
        }
    }
    for (std::thread& w : workers) w.join();
    progress.show(done.load(), true);
    const double seconds = progress.elapsed();

    if (!os_sync_directory(o.dir, &error)) diag("batch: %s", error.c_str());

    size_t written = 0, kept = 0, failed = 0, not_run = 0;
    std::string manifest = "row,name,file,sha256,status\n";
    for (const auto& d : devices) {
        switch (d->status) {
            case Status::written: ++written; break;
            case Status::kept: ++kept; break;
            case Status::failed: ++failed; break;
            case Status::pending: ++not_run; break;
        }
        manifest += std::to_string(d->row) + "," + csv_escape(d->name) + "," + d->file + "," +
                    d->sha256 + "," + status_text(d->status) + "\n";
    }
    const std::string manifest_path = o.dir + "/" + MANIFEST_NAME;
    bool manifest_ok = os_write_file_atomically(manifest_path, manifest, &error);
    if (!manifest_ok) diag("batch: %s", error.c_str());
    if (manifest_ok && !os_sync_directory(o.dir, &error)) diag("batch: %s", error.c_str());
    os_unlock_directory(&dir_lock);

    const size_t produced = written + kept;
    if (o.print_summary) std::printf("%zu images in %s: %zu written, %zu kept, %zu failed, %zu not run; %.2f s, "
                "%.1f images/s; manifest %s\n",
                produced, o.dir.c_str(), written, kept, failed, not_run, seconds,
                seconds > 0 ? static_cast<double>(written) / seconds : 0.0, manifest_path.c_str());
    std::fflush(stdout);
    return failed == 0 && not_run == 0 && manifest_ok ? EXIT_SUCCESS_CODE : EXIT_BAD_INPUT;
}

void add_batch_command(CLI::App& app, int* exit_code) {
    auto o = std::make_shared<BatchOptions>();
    CLI::App* batch = app.add_subcommand(
        "batch",
        "A production run: one image per row of DEVICES.csv (header: base, setup_code, setup_id, "
        "optional uuid, payload, name) into DIR, each written atomically and owner-only, with "
        "DIR/manifest.csv (row, name, file, SHA-256, status). A rerun keeps complete images.");
    batch->add_option("DEVICES", o->devices, "The devices CSV; '-' reads standard input")->required();
    batch->add_option("-o,--output", o->dir, "Directory for the images (created owner-only)")
        ->required();
    batch->add_option("-j,--jobs", o->jobs, "Worker threads (default: one per core)")
        ->check(CLI::Range(1u, JOBS_MAX));
    batch->add_flag("--keep-going", o->keep_going, "Report bad rows and go on with the others");
    batch->add_flag("--force", o->force, "Rewrite images that exist and are complete");
    batch->add_flag("-q,--quiet", o->quiet, "No progress output");
    batch->callback([o, exit_code] { *exit_code = run_batch(*o); });
}
