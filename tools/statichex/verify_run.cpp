/*
 * Checks the images that a run directory's manifest lists as written or kept against that
 * manifest, the labels and an optional devices CSV. The records are read first, on the calling
 * thread, and one Check per image is built that points into them. Worker threads then take the
 * checks by an atomic counter; each check is written by one worker only, so no lock is needed.
 * After the join the problems are gathered in manifest order and printed with a summary, and the
 * status follows from whether there are any. The label codes and the image text are wiped after
 * use.
 */
#include "verify_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <span>
#include <thread>

#include "csv_reader.h"
#include "device_rows.h"
#include "image_check.h"
#include "os.h"
#include "platform/platform.h"
#include "run_ledger.h"
#include "srp_client.h"
#include "static_image.h"
#include "tool.h"

namespace {

// Upper limits in bytes for read_input: 256 << 20 is 268435456 (256 MiB) for a record, and 8 KiB
// is enough for one image.
constexpr size_t RECORD_MAX_SIZE = 256u << 20;
constexpr size_t IMAGE_MAX_SIZE = 8192;

// One manifest line with its values unescaped. row stays text because it is the key into the
// labels, and line serves the messages only.
struct ManifestRow {
    size_t line = 0;
    std::string row;
    std::string file;
    std::string setup_id;
    std::string uuid;
    std::string sha256;
    std::string status;
};

// Reads a CSV that the run wrote; *columns maps each header name to its index.
bool read_record(const std::string& path, std::vector<CsvRecord>* records,
                 std::map<std::string, size_t>* columns, std::string* error) {
    std::string text;
    if (!read_input(path, RECORD_MAX_SIZE, &text, error)) return false;
    CsvSyntaxError syntax;
    const bool parsed = csv_parse(text, records, &syntax);
    // labels.csv comes through here too, so the raw text is wiped before the parse result is
    // looked at, on failure as well.
    wipe_string(&text);
    if (!parsed) {
        *error = path + ":" + std::to_string(syntax.line) + ":" + std::to_string(syntax.column) +
                 ": " + syntax.reason;
        return false;
    }
    if (records->empty()) {
        *error = path + ": empty";
        return false;
    }
    for (size_t i = 0; i < (*records)[0].fields.size(); ++i) {
        // emplace keeps the first index when a header name occurs twice.
        columns->emplace((*records)[0].fields[i].value, i);
    }
    return true;
}

// Overwrites the value of every field but keeps the records, so it must come after the last use of
// them.
void wipe_records(std::vector<CsvRecord>* records) {
    for (CsvRecord& r : *records) {
        for (CsvField& f : r.fields) wipe_string(&f.value);
    }
}

// Gives an empty string when the column is absent or the record is too short. That is how the
// optional setup_id and uuid columns come out empty, and check_one then skips their comparisons.
std::string field(const CsvRecord& record, const std::map<std::string, size_t>& columns,
                  const char* name) {
    auto c = columns.find(name);
    if (c == columns.end() || c->second >= record.fields.size()) return {};
    return csv_safe_value(record.fields[c->second].value);
}

bool read_manifest(const std::string& dir, std::vector<ManifestRow>* rows, std::string* error) {
    std::vector<CsvRecord> records;
    std::map<std::string, size_t> columns;
    const std::string path = dir + "/" + MANIFEST_NAME;
    if (!read_record(path, &records, &columns, error)) return false;
    for (const char* required : {"row", "file", "sha256", "status"}) {
        if (columns.count(required) == 0) {
            *error = path + ": no column " + required + " (not a manifest of statichex batch)";
            return false;
        }
    }
    // Record 0 is the header, so the rows start at 1.
    for (size_t i = 1; i < records.size(); ++i) {
        const CsvRecord& r = records[i];
        // A record of one empty field is a blank line, not a row.
        if (r.fields.size() == 1 && r.fields[0].value.empty()) continue;
        rows->push_back({r.line, field(r, columns, "row"), field(r, columns, "file"),
                         field(r, columns, "setup_id"), field(r, columns, "uuid"),
                         field(r, columns, "sha256"), field(r, columns, "status")});
    }
    return true;
}

// labels.csv by row number; false only when it exists and cannot be read.
// Lines that do not read are problems, collected in *problems.
bool read_labels(const std::string& dir, bool* present, std::map<std::string, uint32_t>* codes,
                 std::vector<std::string>* problems, std::string* error) {
    const std::string path = dir + "/" + LABELS_NAME;
    *present = os_file_kind(path) != OsFileKind::missing;
    // A missing labels.csv is not an error: *present stays false, and check_one then does not ask
    // for a label.
    if (!*present) return true;
    std::vector<CsvRecord> records;
    std::map<std::string, size_t> columns;
    if (!read_record(path, &records, &columns, error)) return false;
    if (columns.count("row") == 0 || columns.count("setup_code") == 0) {
        wipe_records(&records);
        *error = path + ": no columns row and setup_code";
        return false;
    }
    for (size_t i = 1; i < records.size(); ++i) {
        const CsvRecord& r = records[i];
        if (r.fields.size() == 1 && r.fields[0].value.empty()) continue;
        std::string text = field(r, columns, "setup_code");
        uint32_t code = 0;
        std::string why;
        if (!parse_setup_code_text(text, &code, &why)) {
            problems->push_back(path + ":" + std::to_string(r.line) + ": " + why);
        } else {
            (*codes)[field(r, columns, "row")] = code;
        }
        // The text and the number are wiped on each turn; the code lives on only in *codes, which
        // the caller wipes, and in the records, wiped after the loop.
        wipe_string(&text);
        secure_wipe(&code, sizeof code);
    }
    wipe_records(&records);
    return true;
}

// The work and the result for one image. The pointers lead into the manifest rows, the label map
// and the device rows of run_verify_directory, which must not change or go away while the workers
// run.
struct Check {
    const ManifestRow* entry = nullptr;
    std::string path;
    const uint32_t* label_code = nullptr;  // from labels.csv
    // Tells a row without a label from a directory without labels.csv; label_code is null in both
    // cases.
    bool labels_present = false;
    const DeviceRow* device = nullptr;  // from the devices CSV
    std::vector<std::string> problems;
    bool verifier_checked = false;
};

// Computes the verifier anew from the image's salt and the code and compares it with the stored
// one. A computation that fails counts as no match, and the computed value is wiped either way.
bool verifier_matches(const StaticImage& image, uint32_t code) {
    std::array<uint8_t, SRP_MODULUS_SIZE> expected{};
    const bool same = srp_client_verifier(image.salt, code, &expected) && expected == image.verifier;
    secure_wipe(expected.data(), expected.size());
    return same;
}

// Runs on a worker thread and reports through c.problems only. Faults that leave nothing more to
// compare return at once; mismatches are added and the checks go on, so one image can give several
// problems.
void check_one(Check& c) {
    const auto problem = [&c](const std::string& what) { c.problems.push_back(c.path + ": " + what); };
    if (os_file_kind(c.path) == OsFileKind::missing) return problem("missing");
    std::string content;
    std::string error;
    if (!read_input(c.path, IMAGE_MAX_SIZE, &content, &error)) return problem(error);
    // Wipes the image text on every return below. It is declared after content, so its destructor
    // runs while the string still exists.
    struct Wipe {
        std::string* s;
        ~Wipe() { wipe_string(s); }
    } wipe{&content};
    // A wrong hash does not end the check: the comparisons below can still say what differs.
    if (sha256_hex(content) != c.entry->sha256) problem("its SHA-256 is not the manifest's");
    HexMemory memory;
    HexError hex_error;
    const bool read = hex_read(
        std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), &memory,
        &hex_error);
    StaticImage image;
    std::string reason;
    const bool decoded = read && static_image_decode(memory, &image, &reason);
    // The decoded bytes are wiped before either failure is reported, which is why both results are
    // kept in flags until here.
    for (auto& [start, bytes] : memory.runs) secure_wipe(bytes.data(), bytes.size());
    if (!read) return problem("line " + std::to_string(hex_error.line) + ": " + hex_error.rule);
    if (!decoded) return problem("not a complete image: " + reason);
    if (!image.has_verifier) return problem("not a complete image: no salt and verifier");
    if (!c.entry->setup_id.empty() && setup_id_text(image) != c.entry->setup_id) {
        problem("its setup ID is not the manifest's");
    }
    // The UUID is compared only when the manifest gives one and the image has a payload.
    if (!c.entry->uuid.empty() && image.has_payload && format_uuid(image.uuid) != c.entry->uuid) {
        problem("its instance UUID is not the manifest's");
    }
    const uint32_t stored = static_cast<uint32_t>(image.setup_code);
    // The image holds its setup code: the verifier must belong to it, and
    // the code must be the one on the label and in the devices CSV.
    c.verifier_checked = true;
    if (!verifier_matches(image, stored)) {
        problem("its verifier does not belong to its setup code");
    }
    // Three cases: a label with another code, no label although labels.csv exists, and no
    // labels.csv, where neither problem is raised.
    if (c.label_code != nullptr && *c.label_code != stored) {
        problem("its setup code is not the one in labels.csv");
    } else if (c.label_code == nullptr && c.labels_present) {
        problem("no line in labels.csv");
    }
    if (c.device != nullptr) {
        ImageFacts facts;
        std::string why;
        // A device row that did not read as valid is reported with its own reason and not compared
        // with the image.
        if (!c.device->valid) {
            problem("its row in the devices CSV is bad: " + c.device->reason);
        } else if (!check_image(content, c.device->request, {c.device->code_given, false}, &facts,
                                &why)) {
            problem("not the image of its row in the devices CSV: " + why);
        }
    }
}

}  // namespace

int run_verify_directory(const VerifyRunOptions& o) {
    std::vector<ManifestRow> manifest;
    std::string error;
    if (!read_manifest(o.dir, &manifest, &error)) {
        diag("verify: %s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<std::string> problems;
    bool labels_present = false;
    std::map<std::string, uint32_t> labels;
    // Wipes the label codes on every return from here on. The checks point into this map, so the
    // workers must have been joined by then.
    struct WipeLabels {
        std::map<std::string, uint32_t>* codes;
        ~WipeLabels() {
            for (auto& [row, code] : *codes) secure_wipe(&code, sizeof code);
        }
    } wipe_labels{&labels};
    if (!read_labels(o.dir, &labels_present, &labels, &problems, &error)) {
        diag("verify: %s", error.c_str());
        return EXIT_BAD_INPUT;
    }
    std::vector<DeviceRow> devices;
    if (!o.devices.empty()) {
        size_t bad = 0;
        if (!read_device_rows({o.devices, o.ignored_columns, "verify"}, &devices, &bad)) {
            return EXIT_BAD_INPUT;
        }
    }

    std::vector<Check> checks;
    std::map<std::string, bool> listed;  // rows with an image
    for (const ManifestRow& m : manifest) {
        if (m.status != "written" && m.status != "kept") continue;
        Check c;
        c.entry = &m;
        c.path = o.dir + "/" + m.file;
        // Marked before the file name is tested, so that a row with a bad name is not reported a
        // second time as a label without an image.
        listed[m.row] = true;
        // Such a row becomes a problem and gets no Check, so its path is not opened.
        if (m.file.empty() || !looks_like_image_file_name(m.file)) {
            problems.push_back(o.dir + "/" + MANIFEST_NAME + ":" + std::to_string(m.line) +
                               ": not an image file name: " + m.file);
            continue;
        }
        // The address of a map value stays valid as long as its entry does, and labels gains or
        // loses none after read_labels.
        if (auto l = labels.find(m.row); l != labels.end()) c.label_code = &l->second;
        c.labels_present = labels_present;
        for (const DeviceRow& d : devices) {
            // Row numbers are compared as text: device row 7 matches "7" but not "07". A row
            // without a match leaves device null, and check_one skips that part.
            if (std::to_string(d.row) == m.row) c.device = &d;
        }
        // The vector may move its elements while it grows, so the workers start only after this
        // loop.
        checks.push_back(std::move(c));
    }
    for (const auto& [row, code] : labels) {
        if (listed.count(row) == 0) {
            problems.push_back(o.dir + "/" + LABELS_NAME + ": row " + row +
                               " has a label but no image in the manifest");
        }
    }

    unsigned jobs = o.jobs != 0 ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    // With 8 jobs and 3 images 3 threads start; with no images one starts and ends at once.
    jobs = std::min<unsigned>(jobs, static_cast<unsigned>(std::max<size_t>(1, checks.size())));
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
        workers.emplace_back([&] {
            // fetch_add gives each index to one worker, and a worker ends when its index is past
            // the last check.
            for (size_t i; (i = next.fetch_add(1)) < checks.size();) check_one(checks[i]);
        });
    }
    // Only after the join may the problems of the checks be read here.
    for (std::thread& w : workers) w.join();

    // failing counts images, while the summary's last number counts problem lines: one image with
    // a wrong hash and a wrong label adds 1 to the first and 2 to the second.
    size_t failing = 0;
    for (const Check& c : checks) {
        if (!c.problems.empty()) ++failing;
        problems.insert(problems.end(), c.problems.begin(), c.problems.end());
    }
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
    std::printf("%s: %zu images checked (SHA-256, layout, verifier; setup codes from %s): %zu "
                "failing, %zu problems\n",
                o.dir.c_str(), checks.size(),
                labels_present ? (o.devices.empty() ? "labels.csv" : "labels.csv and the CSV")
                               : (o.devices.empty() ? "the images only" : "the CSV"),
                failing, problems.size());
    // Output is buffered, so a failed write may show only at the flush; without this test a lost
    // report could still return success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        diag("verify: cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return problems.empty() ? EXIT_SUCCESS_CODE : EXIT_CHECK_FAILED;
}
