// SPDX-License-Identifier: MIT
#include "statichex/run/run_verify.h"

#include "statichex/run/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <span>

#include "platform/platform.h"
#include "statichex/common/csv_reader.h"
#include "statichex/common/input.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/firmware/device_file.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/image_check.h"
#include "statichex/pairing/srp_client.h"
#include "statichex/run/device_rows.h"
#include "statichex/run/journal.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/workers.h"
#include "statichex_layout.h"

namespace statichex_tool {

namespace {

struct Check {
    const OsRunDirectory* dir = nullptr;
    const RecordedRow* entry = nullptr;
    std::string path;
    const RecordedLabel* label = nullptr;  // from labels.csv
    bool labels_present = false;
    const JournaledDevice* journaled = nullptr;  // the device whose file it is, in journal.csv
    const DeviceRow* device = nullptr;           // from the devices CSV
    std::vector<std::string> problems;
};

// How the manifest says entry's file holds its static data: true for the
// library's own Intel HEX image (every manifest from before the form was
// recorded); false with *form and *span for a merged, bin or srec file, or
// false with *error when the recorded form does not read.
bool recorded_form(const RecordedRow& entry, DeviceFileForm* form, FlashSpan* span,
                   std::string* error) {
    error->clear();
    if ((entry.format.empty() || entry.format == "hex") && entry.firmware_sha256.empty()) {
        return true;
    }
    uint64_t base = 0;
    uint64_t length = 0;
    uint64_t fill = 0;
    uint64_t low = 0;
    if (!parse_output_format(entry.format, &form->format) ||
        !parse_flash_number(entry.base, 0xFFFFFFFFu, &base) ||
        !parse_flash_number(entry.span, STATICHEX_LAYOUT_SPAN_MAX, &length) || length == 0 ||
        !parse_flash_number(entry.fill, 0xFF, &fill) ||
        !parse_flash_number(entry.low, 0xFFFFFFFFu, &low) || base + length > (uint64_t{1} << 32)) {
        *error = concat("the manifest's format, base, span, fill or low (line ", entry.line,
                        ") do not read");
        return false;
    }
    form->fill = static_cast<uint8_t>(fill);
    form->low = static_cast<uint32_t>(low);
    *span = FlashSpan{static_cast<uint32_t>(base), static_cast<uint32_t>(length)};
    return false;
}

void check_one(Check& c) {
    const auto problem = [&c](const std::string& what) {
        c.problems.push_back(concat(redacted(c.path), ": ", composed(what)));
    };
    std::string content;
    const WipeOnExit wipe(&content);
    std::string error;
    DeviceFileForm form;
    FlashSpan span{};
    if (!recorded_form(*c.entry, &form, &span, &error) && !error.empty()) return problem(error);
    switch (
        os_read_own_at(*c.dir, c.entry->file, recorded_file_size_max(*c.entry), &content, &error)) {
        case OsOwnFile::ok:
            break;
        case OsOwnFile::missing:
            return problem("missing");
        case OsOwnFile::not_own:
        case OsOwnFile::unreadable:
        case OsOwnFile::in_use:
            return problem(os_fault_text(error));
    }
    if (std::string digest; !sha256_hex(content, &digest)) {
        problem(SHA256_FAILED);
    } else if (digest != c.entry->sha256) {
        problem("its SHA-256 is not the manifest's");
    }
    StaticImage image;
    if (!decode_recorded_file(*c.entry, &content, &image, &error)) return problem(error);
    if (!image.has_verifier) return problem("not a complete image: no salt and verifier");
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
    if (c.journaled != nullptr && c.journaled->setup_code != stored) {
        problem("its setup code is not the one journal.csv holds for its device (the code its "
                "label shows)");
    }
    if (c.label != nullptr && c.label->code != stored) {
        problem("its setup code is not the one in labels.csv");
    } else if (c.label == nullptr && c.labels_present) {
        problem("no line in labels.csv");
    }
    if (c.device != nullptr) {
        ImageFacts facts;
        std::string why;
        if (!check_image(content, c.device->request(), {c.device->code_given, false}, &facts,
                         &why)) {
            problem("not the image of its row in the devices CSV: " + why);
        }
    }
}

// The files of the directory that no finished run would leave: images of
// no row (a flashing script that takes every *.hex would flash them), and
// the temporaries of a killed run, each of which may hold a complete image
// or every setup code of labels.csv. While a run holds the directory, its
// temporaries are its own: the run is named instead.
void report_strays(const OsRunDirectory& dir, const std::vector<RecordedRow>& manifest,
                   bool in_progress, std::vector<std::string>* problems) {
    if (in_progress) {
        problems->push_back(concat(redacted(dir.path),
                                   ": a batch run is in progress here: its records and files "
                                   "are not final (leave its files alone; verify again when "
                                   "it has ended)"));
    }
    std::vector<std::string> names;
    std::string error;
    if (!os_list(dir, &names, &error)) {
        (void)os_reason(&error);
        problems->push_back(error);
        return;
    }
    std::set<std::string> listed;
    for (const RecordedRow& e : manifest) listed.insert(folded(e.file));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (looks_like_image_file_name(name) && listed.count(folded(name)) == 0 &&
            os_kind_at(dir, name) == OsFileKind::regular) {
            problems->push_back(join_path(dir.path, name) +
                                ": belongs to no row of the run (a row gone from the CSV, or "
                                "changed, or a file of another format); a script that flashes "
                                "every " +
                                name.substr(name.rfind('.')) +
                                " file would take it: move it out of " + dir.path);
        }
        if (in_progress || name.rfind(TEMPORARY_PREFIX, 0) != 0) continue;
        problems->push_back(join_path(dir.path, name) +
                            ": a temporary file of a run that was killed; it may hold an image "
                            "or setup codes (secrets): run batch into " +
                            dir.path + " again, which removes it, or delete it");
    }
}

// What verify DIR reads before it checks an image: the run's records and,
// when given, the devices CSV, with the problems found on the way.
struct RunRecords {
    std::string manifest_path;
    std::string labels_path;
    std::vector<RecordedRow> manifest;
    RecordedLabels labels;
    std::vector<DeviceRow> devices;
    std::string devices_shown;  // the devices CSV as messages name it; empty without one
    Journal journal;
    std::map<std::string, const JournaledDevice*> journaled_files;  // by folded() file name
    std::vector<std::string> problems;
};

// Reads journal.csv, if there is one; a journal that cannot be read is a
// problem: the codes the labels show are then unknown.
void read_run_journal(const OsRunDirectory& dir, RunRecords* r) {
    std::string error;
    switch (read_journal(dir, &r->journal, &error)) {
        case JournalRead::missing:
        case JournalRead::ok:
            break;
        case JournalRead::damaged:
        case JournalRead::unreadable:
            r->problems.push_back(error);
            return;
    }
    for (const JournaledDevice& entry : r->journal.devices()) {
        r->journaled_files[folded(std::string(r->journal.file_of(entry)))] = &entry;
    }
}

// Reads manifest.csv, labels.csv and the devices CSV. False, after saying
// why, when one cannot be read or is not the tool's: nothing is checked.
bool read_run_records(const VerifyRunOptions& o, const OsRunDirectory& dir, const Reporter& report,
                      RunRecords* r) {
    std::string error;
    r->manifest_path = join_path(o.dir, MANIFEST_NAME);
    r->labels_path = join_path(o.dir, LABELS_NAME);
    switch (read_manifest(dir, &r->manifest, &error)) {
        case RecordRead::ok:
            break;
        case RecordRead::not_own:
            // Nothing of a manifest that the run's owner does not hold alone
            // is taken; the run cannot be certified.
            r->problems.push_back(error);
            return true;
        case RecordRead::missing:
            report.error(concat(redacted(r->manifest_path),
                                ": no such file: not the directory of a batch run"));
            return false;
        default:
            report.error(error);
            return false;
    }
    if (!read_labels(dir, &r->labels, &r->problems, &error)) {
        report.error(error);
        return false;
    }
    read_run_journal(dir, r);
    if (o.devices.empty()) return true;
    r->devices_shown = o.devices == "-" ? "standard input" : o.devices;
    size_t bad = 0;
    DeviceRowsFindings found;
    const bool usable = read_device_rows({.path = o.devices,
                                          .ignored_columns = o.ignored_columns,
                                          .allow_duplicate_codes = o.allow_duplicate_codes,
                                          .separator = o.separator,
                                          .names_may_be_recorded = true},
                                         &r->devices, &bad, &found);
    if (usable) {
        // A name that is not UTF-8 belongs to the run only where its
        // manifest holds it (as a rerun takes it).
        std::set<std::string> recorded;
        for (const RecordedRow& m : r->manifest) recorded.insert(m.name);
        (void)check_recorded_names(&r->devices, recorded, r->devices_shown, &found.problems);
    }
    for (const std::string& warning : found.warnings) report.note(warning);
    for (const std::string& problem : found.problems) report.error(problem);
    return usable;
}

// One write of one run: every line of both files carries its record. The
// first line that does not is a problem, in each file.
void check_one_write(RunRecords* r) {
    const std::string record =
        r->manifest.empty() ? std::string() : r->manifest.front().record.str();
    for (const RecordedRow& m : r->manifest) {
        if (m.record != record) {
            r->problems.push_back(
                concat(composed(source_place(r->manifest_path, m.line)),
                       ": not from the same write as the manifest's first row (record ",
                       redacted(m.record), ", not ", redacted(record), ")"));
            break;
        }
    }
    for (const auto& [row, label] : r->labels.by_row) {
        if (label.record != record) {
            r->problems.push_back(concat(composed(source_place(r->labels_path, label.line)),
                                         ": not from the same write as manifest.csv (record ",
                                         redacted(label.record), ", the manifest's ",
                                         redacted(record),
                                         "): the records of an unfinished write; run batch again"));
            break;
        }
    }
}

// The devices CSV's rows, matched to the manifest's as a rerun matches
// them: for each manifest entry, its device row or null. A device row that
// no image holds, and an image of no device row, are problems.
std::vector<const DeviceRow*> match_devices(RunRecords* r) {
    std::vector<const DeviceRow*> device_of(r->manifest.size(), nullptr);
    if (r->devices_shown.empty()) return device_of;
    const std::vector<size_t> match = match_recorded_rows(r->devices, r->manifest);
    for (size_t i = 0; i < r->devices.size(); ++i) {
        const DeviceRow& d = r->devices[i];
        const std::string where =
            concat(composed(source_place(r->devices_shown, d.line)), ": row ", d.row, ": ");
        if (!d.valid) {
            r->problems.push_back(concat(composed(where), "a bad row: ", composed(d.reason)));
        } else if (match[i] == NO_ENTRY) {
            r->problems.push_back(where + "no image in the manifest holds this row's values");
        } else {
            device_of[match[i]] = &d;
        }
    }
    for (size_t m = 0; m < r->manifest.size(); ++m) {
        const RecordedRow& e = r->manifest[m];
        if (device_of[m] == nullptr && e.status && row_has_image(*e.status)) {
            r->problems.push_back(concat(composed(source_place(r->manifest_path, e.line)), ": row ",
                                         redacted(e.row), " (", redacted(e.file), ") is no row of ",
                                         redacted(r->devices_shown)));
        }
    }
    return device_of;
}

// The images to check, one per manifest entry that lists one, with its
// label and device row; the entries of rows not run and failed are counted.
struct CheckPlan {
    std::vector<Check> checks;
    size_t not_run = 0;
    size_t failed = 0;
};

CheckPlan plan_checks(const VerifyRunOptions& o, const OsRunDirectory& dir,
                      const std::vector<const DeviceRow*>& device_of, RunRecords* r) {
    CheckPlan plan;
    std::set<std::string> listed;  // rows with an image
    for (size_t m = 0; m < r->manifest.size(); ++m) {
        const RecordedRow& e = r->manifest[m];
        const std::string where =
            concat(composed(source_place(r->manifest_path, e.line)), ": row ", redacted(e.row));
        if (!e.status) {
            r->problems.push_back(
                concat(composed(where), ": unknown status \"", redacted(e.status_text), "\""));
            continue;
        }
        if (*e.status == RowStatus::not_run) {
            ++plan.not_run;
            continue;
        }
        if (*e.status == RowStatus::failed) {
            ++plan.failed;
            r->problems.push_back(concat(composed(where), ": failed: ", redacted(e.reason)));
            continue;
        }
        if (!looks_like_image_file_name(e.file)) {
            r->problems.push_back(
                concat(composed(where), ": not an image file name: ", redacted(e.file)));
            continue;
        }
        listed.insert(e.row);
        Check c;
        c.dir = &dir;
        c.entry = &e;
        c.path = join_path(o.dir, e.file);
        if (auto l = r->labels.by_row.find(e.row); l != r->labels.by_row.end()) {
            c.label = &l->second;
        }
        c.labels_present = r->labels.present;
        c.device = device_of[m];
        if (auto j = r->journaled_files.find(folded(e.file)); j != r->journaled_files.end()) {
            c.journaled = j->second;
        } else if (r->journal.present) {
            r->problems.push_back(concat(composed(where), ": ", redacted(e.file),
                                         " has no entry in journal.csv: the code its label "
                                         "shows is not remembered (run batch again)"));
        }
        plan.checks.push_back(std::move(c));
    }
    if (plan.not_run > 0) {
        r->problems.push_back(
            concat(redacted(r->manifest_path), ": ", composed(counted(plan.not_run)),
                   plan.not_run == 1 ? " row" : " rows",
                   " not run: the run did not finish (run batch again to resume)"));
    }
    for (const auto& [row, label] : r->labels.by_row) {
        if (listed.count(row) == 0) {
            r->problems.push_back(concat(composed(source_place(r->labels_path, label.line)),
                                         ": row ", redacted(row),
                                         " has a label but no image in the manifest"));
        }
    }
    return plan;
}

// Checks every image on the workers; false when o.cancel was raised
// before they all were.
bool run_checks(const VerifyRunOptions& o, std::vector<Check>* checks) {
    const auto cancelled = [&o] { return o.cancel != nullptr && o.cancel->load(); };
    WorkerPlan plan;
    plan.items = checks->size();
    plan.workers = job_count(o.jobs, checks->size());
    plan.stop = cancelled;
    plan.each = [checks](size_t i) { check_one((*checks)[i]); };
    run_in_workers(plan);
    return !cancelled();
}

// "DIR: N images checked (...): F failing, P problems[; incomplete: ...]".
std::string summary_line(const VerifyRunOptions& o, const OsRunDirectory& dir, const RunRecords& r,
                         const CheckPlan& plan, size_t failing, size_t problems) {
    std::string incomplete;
    if (plan.not_run > 0 || plan.failed > 0) {
        incomplete = concat("; incomplete: ", composed(counted(plan.not_run)), " not run, ",
                            composed(counted(plan.failed)), " failed");
    }
    const char* codes_from = r.labels.present
                                 ? (o.devices.empty() ? "labels.csv" : "labels.csv and the CSV")
                                 : (o.devices.empty() ? "the images only" : "the CSV");
    const std::string owner =
        o.no_owner_check
            ? std::string("; owners, permissions and links NOT checked (--no-owner-check)")
            : concat("; owner ", redacted(dir.owner_name));
    return concat(redacted(o.dir), ": ", composed(counted(plan.checks.size())),
                  plan.checks.size() == 1 ? " image" : " images",
                  " checked (SHA-256, layout, verifier; setup codes from ", codes_from,
                  "): ", composed(counted(failing)), " failing, ", composed(counted(problems)),
                  problems == 1 ? " problem" : " problems", composed(incomplete), composed(owner));
}

}  // namespace

size_t recorded_file_size_max(const RecordedRow& entry) {
    DeviceFileForm form;
    FlashSpan span{};
    std::string error;
    return recorded_form(entry, &form, &span, &error) ? IMAGE_MAX_SIZE
                                                      : static_cast<size_t>(3 * BIN_OUTPUT_MAX);
}

bool decode_recorded_file(const RecordedRow& entry, std::string* content, StaticImage* image,
                          std::string* error) {
    DeviceFileForm form;
    FlashSpan span{};
    if (!recorded_form(entry, &form, &span, error)) {
        if (!error->empty()) return false;
        // The static data it holds at the row's base, as the library's image.
        std::string text;
        const WipeOnExit wipe_text(&text);
        if (!image_text_of_device_file(form, *content, span, &text, error)) {
            *error = "not a complete image: " + *error;
            return false;
        }
        content->swap(text);
    }
    return decode_checked_image(*content, image, "not a complete image: ", error);
}

int check_run_directory(const VerifyRunOptions& o, VerifyRunReport* report) {
    if (!o.read_back.empty()) return check_read_backs(o, report);
    const Reporter say("verify");
    // Every file of the run is then opened through this one handle, without
    // following a link and without blocking, and read only when regular. A
    // directory that cannot be opened has no file that could be read: the
    // manifest's read below says what is wrong.
    HeldDirectory directory;
    std::string untrusted;
    std::string error;
    if (!os_open_directory_for_reading(o.dir, o.owner, !o.no_owner_check, directory.get(),
                                       &untrusted, &error)) {
        say.error(error);
        return EXIT_BAD_INPUT;
    }
    const OsRunDirectory& dir = *directory.get();
    RunRecords records;
    if (!untrusted.empty()) records.problems.push_back(untrusted);
    if (!read_run_records(o, dir, say, &records)) return EXIT_BAD_INPUT;
    check_one_write(&records);
    const std::vector<const DeviceRow*> device_of = match_devices(&records);
    CheckPlan plan = plan_checks(o, dir, device_of, &records);
    report_strays(dir, records.manifest, os_run_in_progress(o.dir), &records.problems);
    if (!run_checks(o, &plan.checks)) return EXIT_INTERRUPTED;

    std::vector<std::string>& problems = records.problems;
    size_t failing = 0;
    for (const Check& c : plan.checks) {
        if (!c.problems.empty()) ++failing;
        problems.insert(problems.end(), c.problems.begin(), c.problems.end());
    }
    report->summary = summary_line(o, dir, records, plan, failing, problems.size());
    report->checked = plan.checks.size();
    report->failing = failing;
    report->problems = std::move(problems);
    if (sha256_failed_once()) return EXIT_INTERNAL_FAILURE;
    return report->problems.empty() ? EXIT_SUCCESS_CODE : EXIT_CHECK_FAILED;
}

int run_verify_directory(const VerifyRunOptions& o) {
    const Reporter report("verify");
    VerifyRunReport found;
    const int rc = check_run_directory(o, &found);
    if (rc == EXIT_BAD_INPUT) return rc;
    std::string text;
    // With dumps, each dump's line and its problems, then the run's own.
    for (const DumpReport& d : found.dumps) {
        text += d.line + "\n";
        for (const std::string& p : d.problems) text += p + "\n";
    }
    const size_t shown = found.dumps.empty() ? found.problems.size() : found.run_problems;
    for (size_t i = 0; i < shown; ++i) text += found.problems[i] + "\n";
    text += found.summary + "\n";
    if (!report.print(text) || std::ferror(stdout)) {
        report.error("cannot write to standard output");
        return EXIT_BAD_INPUT;
    }
    return rc;
}

}  // namespace statichex_tool
