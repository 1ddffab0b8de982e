/*
 * Checks the directory of a finished batch run against its own records and, when given, the
 * devices CSV, and reports what disagrees. The manifest is read first, then labels.csv and the
 * CSV; their rows are compared with one another, and each manifest row with an image becomes a
 * Check. Worker threads then run check_one on these, and their findings join the earlier ones in
 * manifest order. Records that cannot be read end the work with a status and a diagnostic, while
 * disagreements are collected as problem lines so that one pass shows them together.
 */
#include "run/verify_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "common/csv_reader.h"
#include "common/input.h"
#include "common/report.h"
#include "common/secrets.h"
#include "image/image_check.h"
#include "image/srp_client.h"
#include "image/static_image.h"
#include "os/os.h"
#include "platform/platform.h"
#include "run/device_rows.h"
#include "run/run_ledger.h"

namespace statichex_tool {

namespace {

// The most of labels.csv that is read into memory: 256 MiB.
constexpr size_t RECORD_MAX_SIZE = 256u << 20;

std::string counted(size_t n) {
    // 1950 as "1,950": the counts a person reads in the summary.
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits is left: for 1950 that is at i = 1,
        // with "950" to come. The test of i keeps 100 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

// One line of labels.csv: its place for messages, its setup code, and the record that ties it to
// one write of the run. The code is a secret, so whoever holds a Label has to wipe it.
struct Label {
    size_t line = 0;
    uint32_t code = 0;
    std::string record;
};

// labels.csv by row number; false only when it exists and cannot be read or
// is not the tool's. Lines that do not read are problems.
bool read_labels(const std::string& dir, bool* present, std::map<std::string, Label>* labels,
                 std::vector<std::string>* problems, std::string* error) {
    const std::string path = join_path(dir, LABELS_NAME);
    // Anything but a regular file there (a FIFO, a device, a link) is no
    // run's labels.csv: a problem to report, never something to wait on.
    if (const OsFileKind kind = os_file_kind(path);
        kind != OsFileKind::missing && kind != OsFileKind::regular) {
        problems->push_back(path + ": not a regular file: not the labels.csv of a run");
        *present = false;
        return true;
    }
    // A run without labels.csv is accepted here: present then tells check_one not to ask for
    // labels. Only a file that is there but does not probe as the tool's makes the call fail.
    switch (probe_labels(dir, error)) {
        case RecordRead::missing:
            *present = false;
            return true;
        case RecordRead::ok:
            break;
        default:
            return false;
    }
    *present = true;
    std::string text;
    if (!read_input(path, RECORD_MAX_SIZE, &text, error)) return false;
    // Declared after text, so it runs before text is destroyed, on the early returns below too:
    // the text holds every setup code of the run.
    struct Wipe {
        std::string* text;
        ~Wipe() { wipe_string(text); }
    } wipe{&text};
    CsvReader reader(text);
    CsvRecord record;
    std::map<std::string, size_t, std::less<>> columns;
    if (reader.next(&record)) {
        for (size_t i = 0; i < record.fields.size(); ++i) {
            // emplace keeps the first of two columns with the same name.
            columns.emplace(std::string(record.fields[i].value), i);
        }
    }
    // A column that the header lacks, or a line too short to reach it, gives an empty string. For
    // the row number the tests below turn that into a problem line, so nothing is read past the
    // end of the fields.
    const auto field = [&](const CsvRecord& r, const char* name) {
        auto c = columns.find(name);
        if (c == columns.end() || c->second >= r.fields.size()) return std::string();
        return csv_safe_value(r.fields[c->second].value);
    };
    // The header's field count, taken before the loop overwrites record.
    const size_t width = record.fields.size();
    while (reader.next(&record)) {
        const CsvRecord& r = record;
        // A blank line reads as a single empty field and is no label.
        if (r.fields.size() == 1 && r.fields[0].value.empty()) continue;
        const std::string where = path + ":" + std::to_string(r.line) + ": ";
        std::string text_code = field(r, "setup_code");
        Label label{r.line, 0, field(r, "record")};
        std::string why;
        const std::string row = field(r, "row");
        // The tests form one chain, so a line gives at most one problem. The width comes first
        // because a missing or extra separator shifts the fields, and a value under the wrong
        // column would get a misleading message. Only a line that passes them all reaches the map.
        if (r.fields.size() != width) {
            problems->push_back(where + "the line has " + std::to_string(r.fields.size()) +
                                " fields, the header " + std::to_string(width));
        } else if (!parse_setup_code_text(text_code, &label.code, &why)) {
            problems->push_back(where + "setup_code: " + why);
        } else if (row.empty() || row.find_first_not_of("0123456789") != std::string::npos) {
            // The row stays text, as the manifest's is, and is looked up as text: "07" and "7"
            // would be two different rows.
            problems->push_back(where + "no row number");
        } else if (!labels->emplace(row, label).second) {
            problems->push_back(where + "a second label for row " + row);
        }
        wipe_string(&text_code);
        // The map holds its own copy by now, which check_run_directory wipes when it returns.
        secure_wipe(&label.code, sizeof label.code);
    }
    // next returns false at a syntax error as well as at the end, so without this test a file
    // damaged halfway would pass as a shorter one.
    if (reader.failed()) {
        const CsvSyntaxError& e = reader.error();
        *error =
            path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.reason;
        return false;
    }
    return true;
}

// The work for one image and its result. The pointers lead into the manifest, labels and devices
// of check_run_directory, which must outlive the workers and stay unchanged while they run. Only
// the worker that took this Check writes to its problems.
struct Check {
    const RecordedRow* entry = nullptr;
    std::string path;
    const Label* label = nullptr;  // from labels.csv
    bool labels_present = false;
    const DeviceRow* device = nullptr;  // from the devices CSV
    std::vector<std::string> problems;
};

// Runs on a worker thread and touches only its own Check. A fault that leaves nothing further to
// compare returns at once; the others are noted and the checks go on, so one image can give
// several problem lines.
void check_one(Check& c) {
    const auto problem = [&c](const std::string& what) {
        c.problems.push_back(c.path + ": " + what);
    };
    if (os_file_kind(c.path) == OsFileKind::missing) return problem("missing");
    std::string content;
    std::string error;
    if (!read_input(c.path, IMAGE_MAX_SIZE, &content, &error)) return problem(error);
    struct Wipe {
        std::string* s;
        ~Wipe() { wipe_string(s); }
    } wipe{&content};
    // A mismatch does not stop here: the checks below can still tell which part of the image
    // differs.
    if (sha256_hex(content) != c.entry->sha256) problem("its SHA-256 is not the manifest's");
    StaticImage image;
    ImageFault fault;
    switch (decode_static_image(content, &image, &fault)) {
        case ImageLoad::ok:
            break;
        case ImageLoad::bad_layout:
            return problem(concat("not a complete image: ", fault.reason));
        default:
            return problem(record_fault_text(fault));
    }
    // Without a salt and verifier the setup code cannot be checked, so the rest is skipped.
    if (!image.has_verifier) return problem("not a complete image: no salt and verifier");
    // An empty setup ID or UUID in the manifest means there is nothing to compare, not a mismatch.
    if (!c.entry->setup_id.empty() && setup_id_text(image) != c.entry->setup_id) {
        problem("its setup ID is not the manifest's");
    }
    if (!c.entry->uuid.empty() && image.has_payload && format_uuid(image.uuid) != c.entry->uuid) {
        problem("its instance UUID is not the manifest's");
    }
    const uint32_t stored = static_cast<uint32_t>(image.setup_code);
    // The image holds its setup code: it must be one of eight digits, the
    // verifier must belong to it, and it must be the one on the label and
    // in the devices CSV.
    if (stored > SETUP_CODE_MAX) {
        problem("its setup code is not one of 8 digits (above 99,999,999)");
    } else if (!srp_verifier_matches(image.salt, image.verifier, stored)) {
        problem("its verifier does not belong to its setup code");
    }
    // A missing label counts only when the run has a labels.csv. With none, c.label is null for
    // every image and neither branch reports.
    if (c.label != nullptr && c.label->code != stored) {
        problem("its setup code is not the one in labels.csv");
    } else if (c.label == nullptr && c.labels_present) {
        problem("no line in labels.csv");
    }
    if (c.device != nullptr) {
        ImageFacts facts;
        std::string why;
        if (!check_image(content, c.device->request, {c.device->code_given, false}, &facts, &why)) {
            problem("not the image of its row in the devices CSV: " + why);
        }
    }
}

// The temporaries that a killed run left: each may hold a complete image or
// every setup code of labels.csv.
void report_temporaries(const std::string& dir, std::vector<std::string>* problems) {
    std::vector<std::string> names;
    std::string error;
    // A directory that cannot be listed counts as a problem, since temporaries could be there
    // unseen.
    if (!os_list_directory(dir, &names, &error)) {
        problems->push_back(error);
        return;
    }
    // Sorted, so that two checks of the same directory report in the same order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // rfind from position 0 can match only at the start of the name, which makes this a prefix
        // test.
        if (name.rfind(TEMPORARY_PREFIX, 0) != 0) continue;
        problems->push_back(join_path(dir, name) +
                            ": a temporary file of a run that was killed; it may hold an image "
                            "or setup codes (secrets): run batch into " +
                            dir + " again, which removes it, or delete it");
    }
}

}  // namespace

// The report is filled only at the very end: a return with EXIT_BAD_INPUT or EXIT_INTERRUPTED
// leaves it as the caller passed it. The records are compared on this thread before the workers
// start, so problems needs no lock; the workers write to their own Check instead.
int check_run_directory(const VerifyRunOptions& o, VerifyRunReport* report) {
    std::vector<RecordedRow> manifest;
    std::string error;
    // Every file of the run is then opened through this one handle, without
    // following a link and without blocking, and read only when regular. A
    // directory that cannot be opened has no file that could be read: the
    // manifest's read below says what is wrong.
    OsRunDirectory directory;
    struct Close {
        OsRunDirectory* directory;
        ~Close() { os_close_directory(directory); }
    } close_directory{&directory};
    (void)os_open_directory_for_reading(o.dir, &directory, &error);
    const std::string manifest_path = join_path(o.dir, MANIFEST_NAME);
    switch (read_manifest(o.dir, &manifest, &error)) {
        case RecordRead::ok:
            break;
        case RecordRead::missing:
            diag("verify: %s: no such file: not the directory of a batch run",
                 manifest_path.c_str());
            return EXIT_BAD_INPUT;
        default:
            diag("verify: %s", error.c_str());
            return EXIT_BAD_INPUT;
    }
    std::vector<std::string> problems;
    bool labels_present = false;
    std::map<std::string, Label> labels;
    // Declared after the map, so the codes are wiped before its nodes are freed, whichever return
    // is taken.
    struct WipeLabels {
        std::map<std::string, Label>* labels;
        ~WipeLabels() {
            for (auto& [row, label] : *labels) secure_wipe(&label.code, sizeof label.code);
        }
    } wipe_labels{&labels};
    if (!read_labels(o.dir, &labels_present, &labels, &problems, &error)) {
        diag("verify: %s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<DeviceRow> devices;
    if (!o.devices.empty()) {
        size_t bad = 0;
        if (!read_device_rows({.path = o.devices,
                               .ignored_columns = o.ignored_columns,
                               .command = "verify",
                               .allow_duplicate_codes = o.allow_duplicate_codes,
                               .separator = o.separator},
                              &devices, &bad)) {
            return EXIT_BAD_INPUT;
        }
    }

    // One write of one run: every line of both files carries its record.
    const std::string record = manifest.empty() ? std::string() : manifest.front().record;
    // The loop stops at the first row that differs: after a mixed write there could be thousands,
    // all saying the same. The loop over the labels does likewise.
    for (const RecordedRow& m : manifest) {
        if (m.record != record) {
            problems.push_back(manifest_path + ":" + std::to_string(m.line) +
                               ": not from the same write as the manifest's first row (record " +
                               m.record + ", not " + record + ")");
            break;
        }
    }
    for (const auto& [row, label] : labels) {
        if (label.record != record) {
            problems.push_back(join_path(o.dir, LABELS_NAME) + ":" + std::to_string(label.line) +
                               ": not from the same write as manifest.csv (record " + label.record +
                               ", the manifest's " + record +
                               "): the records of an unfinished write; run batch again");
            break;
        }
    }

    // The devices CSV's rows, matched to the manifest's as a rerun matches them.
    std::vector<const DeviceRow*> device_of(manifest.size(), nullptr);
    if (!o.devices.empty()) {
        // match gives each CSV row its index in the manifest, or NO_ENTRY; device_of is the
        // reverse. With match[0] = 4, device_of[4] points to the first device.
        const std::vector<size_t> match = match_recorded_rows(devices, manifest);
        const std::string csv = o.devices == "-" ? "standard input" : o.devices;
        for (size_t i = 0; i < devices.size(); ++i) {
            const DeviceRow& d = devices[i];
            const std::string where =
                csv + ":" + std::to_string(d.line) + ": row " + std::to_string(d.row) + ": ";
            if (!d.valid) {
                problems.push_back(where + "a bad row: " + d.reason);
            } else if (match[i] == NO_ENTRY) {
                problems.push_back(where + "no image in the manifest holds this row's values");
            } else {
                device_of[match[i]] = &d;
            }
        }
        // The other direction: images that the CSV does not ask for. Rows that failed or were not
        // run have no image to hold against it, and their status is reported below.
        for (size_t m = 0; m < manifest.size(); ++m) {
            if (device_of[m] == nullptr &&
                (manifest[m].status == "written" || manifest[m].status == "kept")) {
                problems.push_back(manifest_path + ":" + std::to_string(manifest[m].line) +
                                   ": row " + manifest[m].row + " (" + manifest[m].file +
                                   ") is no row of " + csv);
            }
        }
    }

    std::vector<Check> checks;
    std::set<std::string> listed;  // rows with an image
    size_t not_run = 0;
    size_t failed = 0;
    for (size_t m = 0; m < manifest.size(); ++m) {
        const RecordedRow& e = manifest[m];
        const std::string where = manifest_path + ":" + std::to_string(e.line) + ": row " + e.row;
        // These are only counted and share one problem line below, as an interrupted run can leave
        // very many; failed rows get a line each with their reason.
        if (e.status == "not-run") {
            ++not_run;
            continue;
        }
        if (e.status == "failed") {
            ++failed;
            problems.push_back(where + ": failed: " + e.reason);
            continue;
        }
        if (e.status != "written" && e.status != "kept") {
            problems.push_back(where + ": unknown status \"" + e.status + "\"");
            continue;
        }
        // The name comes from a file and is about to become part of a path, so it has to pass
        // before join_path.
        if (!looks_like_image_file_name(e.file)) {
            problems.push_back(where + ": not an image file name: " + e.file);
            continue;
        }
        // Only rows that get a Check are listed, so a label for a failed or unrun row is reported
        // further down.
        listed.insert(e.row);
        Check c;
        c.entry = &e;
        c.path = join_path(o.dir, e.file);
        // The pointer stays valid because a map's nodes do not move, and labels no longer changes.
        if (auto l = labels.find(e.row); l != labels.end()) c.label = &l->second;
        c.labels_present = labels_present;
        c.device = device_of[m];
        checks.push_back(std::move(c));
    }
    if (not_run > 0) {
        problems.push_back(manifest_path + ": " + counted(not_run) +
                           " rows not run: the run did not finish (run batch again to resume)");
    }
    for (const auto& [row, label] : labels) {
        if (listed.count(row) == 0) {
            problems.push_back(join_path(o.dir, LABELS_NAME) + ":" + std::to_string(label.line) +
                               ": row " + row + " has a label but no image in the manifest");
        }
    }
    report_temporaries(o.dir, &problems);

    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    // No more threads than images: 8 jobs for 3 images become 3. With no image one worker still
    // starts and finds nothing to do.
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<size_t>(1, checks.size())));
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
        workers.emplace_back([&] {
            const auto cancelled = [&o] { return o.cancel != nullptr && o.cancel->load(); };
            // fetch_add hands each index to one worker only, so the vector needs no lock as long
            // as it does not grow here. Cancelling is tested between images: one already begun is
            // finished first.
            for (size_t i; !cancelled() && (i = next.fetch_add(1)) < checks.size();) {
                check_one(checks[i]);
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // Tested after the join, so no thread still uses the locals when this returns. A cancel raised
    // during the last image also drops the results.
    if (o.cancel != nullptr && o.cancel->load()) return EXIT_INTERRUPTED;

    // This counts images, not lines: one image with three problems adds 1 to failing and 3 to
    // problems. Following checks rather than the order in which workers finished keeps the output
    // the same for any number of jobs.
    size_t failing = 0;
    for (const Check& c : checks) {
        if (!c.problems.empty()) ++failing;
        problems.insert(problems.end(), c.problems.begin(), c.problems.end());
    }
    std::string incomplete;
    if (not_run > 0 || failed > 0) {
        incomplete =
            "; incomplete: " + counted(not_run) + " not run, " + counted(failed) + " failed";
    }
    // The text names where the setup codes were compared, so that a run without labels.csv and CSV
    // is not taken for one checked against them.
    report->summary =
        o.dir + ": " + counted(checks.size()) +
        " images checked (SHA-256, layout, verifier; setup codes from " +
        (labels_present ? (o.devices.empty() ? "labels.csv" : "labels.csv and the CSV")
                        : (o.devices.empty() ? "the images only" : "the CSV")) +
        "): " + counted(failing) + " failing, " + counted(problems.size()) + " problems" +
        incomplete;
    report->problems = std::move(problems);
    // The status rests on the problems, not on failing: a stray temporary file fails the run even
    // when each image passes.
    return report->problems.empty() ? EXIT_SUCCESS_CODE : EXIT_CHECK_FAILED;
}

int run_verify_directory(const VerifyRunOptions& o) {
    VerifyRunReport report;
    const int rc = check_run_directory(o, &report);
    // The reason has already gone out through diag, and the report is still empty.
    if (rc == EXIT_BAD_INPUT) return rc;
    for (const std::string& p : report.problems) std::printf("%s\n", p.c_str());
    std::printf("%s\n", report.summary.c_str());
    // Output is buffered, so a full disk may show only at the flush. Without this test a cut-off
    // report could still return success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag("verify: cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return rc;
}

}  // namespace statichex_tool
