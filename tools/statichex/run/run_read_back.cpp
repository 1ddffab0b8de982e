// SPDX-License-Identifier: MIT
// verify DIR --read-back DUMPS: each flash dump matched to the device of the
// run whose static data it holds, then checked as a device at the end of
// the line must be: pairing with the code on its label.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "platform/platform.h"
#include "statichex/common/csv_reader.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/firmware/read_back.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex/os/os.h"
#include "statichex/pairing/image_server.h"
#include "statichex/pairing/srp_client.h"
#include "statichex/run/journal.h"
#include "statichex/run/run_directory.h"
#include "statichex/run/run_ledger.h"
#include "statichex/run/run_verify.h"
#include "statichex/run/workers.h"

namespace statichex_tool {

namespace {

// One device of the run with an image in the directory: what a dump of it
// holds. The image is decoded once, before any dump is read.
struct Device {
    const RecordedRow* entry = nullptr;
    StaticImage image;
    std::string setup_id;                            // its text
    std::string uuid;                                // text form, empty without a payload
    uint8_t fill = 0xFF;                             // what an unwritten byte of its flash reads as
    std::span<const uint32_t> journaled;             // its codes in journal.csv (Journal::codes_of)
    const JournaledDevice* journal_entry = nullptr;  // its last entry there
    const RecordedLabel* label = nullptr;

    // Whether code is one that the device's label may have shown: journaled
    // for it, or its image's own.
    bool knows_code(uint32_t code) const {
        if (static_cast<uint32_t>(image.setup_code) == code) return true;
        return std::find(journaled.begin(), journaled.end(), code) != journaled.end();
    }
};

// Where a dump may hold its static data: a base of the run's devices and
// the erased value of their flash.
struct Reading {
    uint32_t base = 0;
    uint8_t fill = 0xFF;
    bool operator<(const Reading& o) const {
        return std::tie(base, fill) < std::tie(o.base, o.fill);
    }
};

struct RunDevices {
    std::vector<RecordedRow> manifest;
    RecordedLabels labels;
    Journal journal;
    std::vector<std::unique_ptr<Device>> devices;
    std::set<Reading> readings;
    std::vector<std::string> problems;
};

std::string device_text(const RecordedRow& e) {
    return e.name.empty() ? concat("row ", redacted(e.row), " (", redacted(e.file), ")")
                          : concat("row ", redacted(e.row), " (", redacted(e.name), ", ",
                                   redacted(e.file), ")");
}

// Reads the run's records and decodes every image the manifest lists, each
// at its own base: what the dumps are matched against. False, after saying
// why, when the manifest cannot be read or is not the tool's.
bool read_run_devices(const VerifyRunOptions& o, const OsRunDirectory& dir, const Reporter& say,
                      RunDevices* r) {
    std::string error;
    switch (read_manifest(dir, &r->manifest, &error)) {
        case RecordRead::ok:
            break;
        case RecordRead::not_own:
            r->problems.push_back(error);
            return true;
        case RecordRead::missing:
            say.error(concat(redacted(join_path(o.dir, MANIFEST_NAME)),
                             ": no such file: not the directory of a batch run"));
            return false;
        default:
            say.error(error);
            return false;
    }
    if (!read_labels(dir, &r->labels, &r->problems, &error)) {
        say.error(error);
        return false;
    }
    std::map<std::string, const JournaledDevice*> journaled;  // by folded() file name
    switch (read_journal(dir, &r->journal, &error)) {
        case JournalRead::missing:
        case JournalRead::ok:
            break;
        case JournalRead::damaged:
        case JournalRead::unreadable:
            r->problems.push_back(error);
            break;
    }
    for (const JournaledDevice& entry : r->journal.devices()) {
        journaled[folded(std::string(r->journal.file_of(entry)))] = &entry;
    }
    if (os_run_in_progress(o.dir)) {
        r->problems.push_back(concat(redacted(dir.path),
                                     ": a batch run is in progress here: its images are not "
                                     "final (match the dumps when it has ended)"));
    }
    for (const RecordedRow& e : r->manifest) {
        if (!e.status || !row_has_image(*e.status)) continue;
        const std::string path = join_path(o.dir, e.file);
        auto d = std::make_unique<Device>();
        d->entry = &e;
        std::string content;
        const WipeOnExit wipe(&content);
        switch (os_read_own_at(dir, e.file, recorded_file_size_max(e), &content, &error)) {
            case OsOwnFile::ok:
                break;
            case OsOwnFile::missing:
                r->problems.push_back(
                    concat(redacted(path), ": missing (verify ", redacted(o.dir), " says more)"));
                continue;
            default:
                r->problems.push_back(concat(redacted(path), ": ", composed(os_fault_text(error))));
                continue;
        }
        if (!decode_recorded_file(e, &content, &d->image, &error) || !d->image.has_verifier) {
            r->problems.push_back(concat(redacted(path), ": ",
                                         composed(error.empty() ? "no salt and verifier" : error),
                                         " (verify ", redacted(o.dir), " says more)"));
            continue;
        }
        d->setup_id = setup_id_text(d->image);
        if (d->image.has_payload) d->uuid = format_uuid(d->image.uuid);
        if (uint64_t fill = 0; !e.fill.empty() && parse_flash_number(e.fill, 0xFF, &fill)) {
            d->fill = static_cast<uint8_t>(fill);
        }
        if (auto j = journaled.find(folded(e.file)); j != journaled.end()) {
            d->journaled = r->journal.codes_of(*j->second);
            d->journal_entry = j->second;
        }
        if (auto l = r->labels.by_row.find(e.row); l != r->labels.by_row.end()) {
            d->label = &l->second;
        }
        r->readings.insert({d->image.base_address, o.erased.value_or(d->fill)});
        r->devices.push_back(std::move(d));
    }
    return true;
}

// One dump's work, on a worker.
struct DumpCheck {
    const OsRunDirectory* dumps = nullptr;
    std::string path;  // as messages name it
    DumpReport report;
    size_t device = NO_ENTRY;  // its index in RunDevices::devices
    bool internal = false;     // the machine failed a check (memory, the random source)
    bool read = false;         // the dump was read
};

// The static data of the dump read at each of the run's readings where it
// holds one, with the reason the first reading gave when none does.
struct DumpReadings {
    std::vector<std::pair<Reading, std::unique_ptr<StaticImage>>> found;
    std::string first_fault;
};

DumpReadings read_dump_at_bases(const VerifyRunOptions& o, const RunDevices& run,
                                const DumpCheck& c, std::string_view content) {
    DumpReadings out;
    for (const Reading& at : run.readings) {
        DumpOptions options;
        options.base = at.base;
        options.dump_start = o.dump_start;
        options.erased = at.fill;
        options.format = o.dump_format;
        auto image = std::make_unique<StaticImage>();
        std::string error;
        if (decode_dump(c.path, content, options, image.get(), &error) == ImageLoad::ok &&
            image->has_verifier) {
            out.found.emplace_back(at, std::move(image));
        } else if (out.first_fault.empty()) {
            // Without the dump's name, which the problem line begins with.
            const std::string lead = c.path + ": ";
            out.first_fault = error.empty()             ? concat("no salt and verifier at ",
                                                                 composed(format_base_address(at.base)))
                              : error.starts_with(lead) ? error.substr(lead.size())
                                                        : error;
        }
    }
    return out;
}

// The device whose image has this salt at this base, or NO_ENTRY.
size_t device_by_salt(const RunDevices& run, const Reading& at, const StaticImage& dump) {
    for (size_t i = 0; i < run.devices.size(); ++i) {
        const StaticImage& image = run.devices[i]->image;
        if (image.base_address == at.base && image.salt == dump.salt) return i;
    }
    return NO_ENTRY;
}

// The devices at this base that an earlier image of theirs could be: its
// code one that the device's label may have shown, and (by_identity) its
// instance UUID theirs when both have one, else its setup ID.
std::vector<size_t> devices_by_code(const RunDevices& run, const Reading& at,
                                    const StaticImage& dump, bool by_identity) {
    std::vector<size_t> found;
    const uint32_t code = static_cast<uint32_t>(dump.setup_code);
    const std::string uuid = dump.has_payload ? format_uuid(dump.uuid) : std::string();
    const std::string setup_id = setup_id_text(dump);
    for (size_t i = 0; i < run.devices.size(); ++i) {
        const Device& d = *run.devices[i];
        if (d.image.base_address != at.base || !d.knows_code(code)) continue;
        const bool same =
            !uuid.empty() && !d.uuid.empty() ? uuid == d.uuid : setup_id == d.setup_id;
        if (same || !by_identity) found.push_back(i);
    }
    return found;
}

void check_dump(const VerifyRunOptions& o, const RunDevices& run, DumpCheck& c) {
    DumpReport& r = c.report;
    const auto problem = [&](const std::string& what) {
        r.problems.push_back(concat(redacted(c.path), ": ", composed(what)));
    };
    std::string content;
    const WipeOnExit wipe(&content);
    std::string error;
    switch (os_read_own_at(*c.dumps, r.dump, DUMP_FILE_MAX, &content, &error)) {
        case OsOwnFile::ok:
            break;
        case OsOwnFile::missing:
            return problem("gone while the dumps were read");
        default:
            return problem(concat(composed(os_fault_text(error)),
                                  " (a dump is read only from a regular file of the run's "
                                  "account, closed to others)"));
    }
    c.read = true;
    DumpReadings readings = read_dump_at_bases(o, run, c, content);
    if (readings.found.empty()) {
        return problem(concat("no static data at the run's base address",
                              run.readings.size() == 1 ? "" : "es", ": ",
                              composed(readings.first_fault)));
    }
    // The static data of the dump that matches a device, and how.
    const StaticImage* dump = nullptr;
    for (const auto& [at, image] : readings.found) {
        if (const size_t i = device_by_salt(run, at, *image); i != NO_ENTRY) {
            c.device = i;
            dump = image.get();
            break;
        }
    }
    // Then an earlier image: by its UUID or setup ID with a journaled code;
    // failing that by the code alone, a device whose setup ID or UUID has
    // changed since it was flashed (its fields are then found to differ).
    for (const bool by_identity : {true, false}) {
        for (const auto& [at, image] : readings.found) {
            if (dump != nullptr) break;
            const std::vector<size_t> found = devices_by_code(run, at, *image, by_identity);
            if (found.size() > 1) {
                std::string rows;
                for (const size_t i : found) {
                    rows += concat(rows.empty() ? "" : ", ", redacted(run.devices[i]->entry->row));
                }
                return problem(concat("an earlier image of rows ", composed(rows), " alike (",
                                      by_identity ? "the same setup ID or UUID, and " : "",
                                      "a code journaled for each): the tool cannot tell which "
                                      "device it is"));
            }
            if (found.size() == 1) {
                c.device = found.front();
                dump = image.get();
                r.earlier = true;
            }
        }
    }
    if (dump == nullptr) {
        return problem("matches no device of the run: no image of it has this salt, and no "
                       "device has its setup code in journal.csv (a device of another run, or a "
                       "damaged salt or code)");
    }
    const Device& d = *run.devices[c.device];
    r.row = d.entry->row;
    r.name = d.entry->name;
    r.file = d.entry->file;
    std::vector<std::string> checked = {"layout"};
    uint32_t code = static_cast<uint32_t>(dump->setup_code);
    bool computed = false;
    const bool verifier_ok = srp_verifier_matches(dump->salt, dump->verifier, code, &computed);
    if (!computed) {
        c.internal = true;
        problem("the verifier cannot be computed (out of memory)");
    } else if (!verifier_ok) {
        problem("its verifier is not g^x mod N for its salt and setup code (a damaged verifier, "
                "salt or code)");
    } else {
        checked.push_back("verifier");
        bool exchanged = true;
        for (const bool full_proof : {true, false}) {
            const ExchangeFailure failure =
                check_exchange(dump->salt, dump->verifier, code, full_proof);
            if (!failure.reason.empty()) {
                c.internal = c.internal || failure.internal;
                problem("exchange: " + failure.reason);
                exchanged = false;
                break;
            }
        }
        if (exchanged) checked.push_back("exchanges (both proofs)");
    }
    // Its fields against the device's image: all of them for the image
    // itself; for an earlier one, what the device must still hold.
    std::vector<std::string> differ;
    if (!r.earlier && code != static_cast<uint32_t>(d.image.setup_code))
        differ.push_back("setup code");
    if (setup_id_text(*dump) != d.setup_id) differ.push_back("setup ID");
    if (dump->has_payload != d.image.has_payload ||
        (dump->has_payload && (dump->uuid != d.image.uuid || dump->payload != d.image.payload))) {
        differ.push_back("instance UUID or payload");
    }
    if (!differ.empty()) {
        std::string fields;
        for (const std::string& f : differ) fields += (fields.empty() ? "" : ", ") + f;
        problem(concat("its ", composed(fields), " ",
                       differ.size() == 1 ? "is not that" : "are not those", " of ",
                       redacted(d.entry->file)));
    } else {
        checked.push_back(r.earlier ? "the device's fields" : "the image's fields");
    }
    // The code its label shows: labels.csv's, or where labels.csv was
    // deleted after printing, the journal's last code for the device
    // unless a new one was announced since the last finished run.
    const bool from_journal =
        !run.labels.present && d.journal_entry != nullptr && !d.journal_entry->pending;
    if (d.label == nullptr && !from_journal) {
        problem(run.labels.present
                    ? concat("row ", redacted(r.row),
                             " has no line in labels.csv: the code its label shows is unknown")
                    : std::string("labels.csv is gone and journal.csv does not say which code "
                                  "its label shows"));
    } else if ((from_journal ? d.journal_entry->setup_code : d.label->code) == code) {
        r.code_is_label = true;
        checked.push_back(from_journal ? "code on the label (journal.csv)" : "code on the label");
    } else {
        problem(concat("its setup code is not the one its label shows (",
                       from_journal ? "journal.csv" : "labels.csv",
                       "): the device holds an earlier code; flash it again or print its label "
                       "again"));
    }
    secure_wipe(&code, sizeof code);
    for (const std::string& each : checked) r.checked += (r.checked.empty() ? "" : ", ") + each;
}

// The line of one dump: the device and what was found.
void result_line(const RunDevices& run, DumpCheck& c) {
    DumpReport& r = c.report;
    const bool ok = r.problems.empty();
    if (c.device == NO_ENTRY) {
        r.line =
            concat(redacted(c.path), ": failed: ", c.read ? "no device of the run" : "not read");
        return;
    }
    const RecordedRow& e = *run.devices[c.device]->entry;
    r.line =
        concat(redacted(c.path), ": ", ok ? "ok" : "failed", ": ", composed(device_text(e)), ", ",
               r.earlier ? "an earlier image (another salt than its file's: flashed "
                           "before the image was made again)"
                         : "its image",
               "; setup code ", r.code_is_label ? "its label's" : "NOT its label's",
               "; checked: ", composed(r.checked.empty() ? "nothing" : r.checked));
}

// Two dumps of one device: one device read twice, or two devices flashed
// with one image. Either way one dump stands for no device of its own.
void report_twins(std::vector<DumpCheck>* checks) {
    std::map<size_t, std::vector<DumpCheck*>> by_device;
    for (DumpCheck& c : *checks) {
        if (c.device != NO_ENTRY) by_device[c.device].push_back(&c);
    }
    for (auto& [device, list] : by_device) {
        if (list.size() < 2) continue;
        for (DumpCheck* c : list) {
            std::string others;
            for (const DumpCheck* other : list) {
                if (other != c) others += concat(others.empty() ? "" : ", ", redacted(other->path));
            }
            c->report.problems.push_back(concat(
                redacted(c->path), ": row ", redacted(c->report.row), " is also the device of ",
                composed(others),
                ": one device read twice, or devices flashed with one image (keep one dump per "
                "device; a second device with this image must be flashed again)"));
        }
    }
}

}  // namespace

int check_read_backs(const VerifyRunOptions& o, VerifyRunReport* report) {
    const Reporter say("verify");
    HeldDirectory directory;
    HeldDirectory dumps_directory;
    std::string untrusted;
    std::string error;
    if (!os_open_directory_for_reading(o.dir, o.owner, !o.no_owner_check, directory.get(),
                                       &untrusted, &error)) {
        say.error(error);
        return EXIT_BAD_INPUT;
    }
    const OsRunDirectory& dir = *directory.get();
    RunDevices run;
    if (!untrusted.empty()) run.problems.push_back(untrusted);
    // The dumps are trusted as the run is: their directory and its path the
    // run's account's, nobody else able to replace a dump, each dump a
    // regular file of that account closed to others (it holds a setup code).
    if (!os_open_directory_for_reading(o.read_back, o.owner, !o.no_owner_check,
                                       dumps_directory.get(), &untrusted, &error)) {
        say.error(error);
        return EXIT_BAD_INPUT;
    }
    if (!untrusted.empty()) run.problems.push_back(untrusted);
    if (!read_run_devices(o, dir, say, &run)) return EXIT_BAD_INPUT;
    std::vector<std::string> names;
    if (!os_list(*dumps_directory.get(), &names, &error)) {
        say.error(error);
        return EXIT_BAD_INPUT;
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        run.problems.push_back(concat(redacted(o.read_back), ": holds no dump"));
    }
    std::vector<DumpCheck> checks(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        checks[i].dumps = dumps_directory.get();
        checks[i].path = join_path(o.read_back, names[i]);
        checks[i].report.dump = names[i];
    }
    const auto cancelled = [&o] { return o.cancel != nullptr && o.cancel->load(); };
    WorkerPlan plan;
    plan.items = checks.size();
    plan.workers = job_count(o.jobs, checks.size());
    plan.stop = cancelled;
    plan.each = [&](size_t i) { check_dump(o, run, checks[i]); };
    run_in_workers(plan);
    if (cancelled()) return EXIT_INTERRUPTED;
    report_twins(&checks);

    report->problems = std::move(run.problems);
    report->run_problems = report->problems.size();
    size_t matched = 0;
    size_t earlier = 0;
    bool internal = false;
    for (DumpCheck& c : checks) {
        result_line(run, c);
        if (c.device != NO_ENTRY) ++matched;
        if (c.device != NO_ENTRY && c.report.earlier) ++earlier;
        if (!c.report.problems.empty()) ++report->failing;
        internal = internal || c.internal;
        report->problems.insert(report->problems.end(), c.report.problems.begin(),
                                c.report.problems.end());
        report->dumps.push_back(std::move(c.report));
    }
    report->checked = checks.size();
    const std::string owner =
        o.no_owner_check
            ? std::string("; owners, permissions and links NOT checked (--no-owner-check)")
            : concat("; owner ", redacted(dir.owner_name));
    std::set<size_t> devices_read;
    for (const DumpCheck& c : checks) {
        if (c.device != NO_ENTRY) devices_read.insert(c.device);
    }
    report->summary = concat(
        redacted(o.read_back), ": ", composed(counted(checks.size())),
        checks.size() == 1 ? " dump" : " dumps", " read back, ", composed(counted(matched)),
        " matched to ", composed(counted(devices_read.size())), " of the ",
        composed(counted(run.devices.size())), run.devices.size() == 1 ? " device" : " devices",
        " of ", redacted(o.dir), " (", composed(counted(earlier)),
        " an earlier image): ", composed(counted(report->failing)), " failing, ",
        composed(counted(report->problems.size())),
        report->problems.size() == 1 ? " problem" : " problems", composed(owner));
    if (internal) return EXIT_INTERNAL_FAILURE;
    return report->problems.empty() ? EXIT_SUCCESS_CODE : EXIT_CHECK_FAILED;
}

}  // namespace statichex_tool
