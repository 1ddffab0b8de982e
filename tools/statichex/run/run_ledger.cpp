#include "run/run_ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "common/csv_reader.h"
#include "os/write_budget.h"
#include "run/setup_codes.h"

#include "common/secrets.h"
#include "image/request_values.h"
#include "os/os.h"

namespace statichex_tool {

const char* row_status_text(RowStatus status) {
    switch (status) {
        case RowStatus::written:
            return "written";
        case RowStatus::kept:
            return "kept";
        case RowStatus::failed:
            return "failed";
        case RowStatus::not_run:
            break;
    }
    return "not-run";
}

std::string csv_safe_field(std::string_view value) {
    std::string safe;
    if (!value.empty() && std::string_view("=+-@\t\r'").find(value[0]) != std::string_view::npos) {
        safe.push_back('\'');
    }
    safe.append(value);
    if (safe.find_first_of(",\"\r\n") == std::string::npos) return safe;
    std::string quoted = "\"";
    for (char c : safe) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string csv_safe_value(std::string_view field) {
    if (field.size() >= 2 && field[0] == '\'' &&
        std::string_view("=+-@\t\r'").find(field[1]) != std::string_view::npos) {
        field.remove_prefix(1);
    }
    return std::string(field);
}

namespace {

const char* yes(bool value) { return value ? "yes" : ""; }

}  // namespace

std::string manifest_text(std::span<const LedgerRow> rows, const std::string& record) {
    std::string text = std::string(MANIFEST_HEADER) + "\n";
    for (const LedgerRow& r : rows) {
        const bool present = r.status == RowStatus::written || r.status == RowStatus::kept;
        text += std::to_string(r.row) + "," + csv_safe_field(r.name) + "," + r.file + "," +
                csv_safe_field(r.setup_id) + "," + r.uuid + "," + (present ? r.sha256 : "") + "," +
                row_status_text(r.status) + "," + csv_safe_field(r.reason) + "," + yes(r.new_code) +
                "," + yes(r.issued) + "," + r.key + "," + record + "\n";
    }
    return text;
}

std::string labels_text(std::span<const LedgerRow> rows, const std::string& record) {
    // Reserved up front so that the text never moves: a reallocation would
    // leave copies of the codes behind, out of reach of the caller's wipe.
    size_t size = sizeof LABELS_HEADER;
    for (const LedgerRow& r : rows) {
        size += 2 * (r.name.size() + r.setup_id.size()) + record.size() + 48;
    }
    std::string text;
    text.reserve(size);
    text.append(LABELS_HEADER).push_back('\n');
    for (const LedgerRow& r : rows) {
        if (r.status != RowStatus::written && r.status != RowStatus::kept) continue;
        std::string code = format_setup_code(r.setup_code);
        text.append(std::to_string(r.row)).push_back(',');
        text.append(csv_safe_field(r.name)).push_back(',');
        text.append(csv_safe_field(r.setup_id)).push_back(',');
        text.append(code).push_back(',');
        text.append(record).push_back('\n');
        wipe_string(&code);
    }
    return text;
}

size_t ledger_room(std::span<const LedgerRow> rows, size_t failures, size_t reason_size) {
    std::vector<LedgerRow> finished(rows.begin(), rows.end());
    for (LedgerRow& r : finished) {
        r.new_code = true;
        r.issued = true;
        if (r.status == RowStatus::failed) continue;
        r.status = RowStatus::written;
        r.sha256.assign(64, '0');
        if (r.uuid.empty()) r.uuid.assign(36, '0');
        r.setup_code = 0;
    }
    const std::string record(32, '0');
    constexpr size_t block = 4096;
    return manifest_text(finished, record).size() + labels_text(finished, record).size() +
           std::min(failures, rows.size()) * (reason_size * 2 + 2) + 2 * block;
}

std::string new_run_id() {
    uint32_t words[2] = {0, 0};
    if (!secure_random_u32(&words[0]) || !secure_random_u32(&words[1])) {
        // Unique enough to tell two runs apart, which is all it is for.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        words[0] = static_cast<uint32_t>(os_process_id());
        words[1] = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
    }
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(words[0]),
                  static_cast<unsigned>(words[1]));
    return text;
}

namespace {

bool write_record_file(const std::string& path, std::span<const char> data, std::string* error) {
    if (write_fault_injected(path)) {
        *error = "cannot rename a temporary file to " + path + ": Permission denied (injected)";
        return false;
    }
    return os_write_file_atomically(path, data, error);
}

}  // namespace

void write_ledger(const std::string& dir, std::span<const LedgerRow> rows,
                  const std::string& record, bool manifest_needs_labels, LedgerWrite* result) {
    *result = LedgerWrite{};
    std::string labels = labels_text(rows, record);
    result->labels = write_record_file(join_path(dir, LABELS_NAME), labels, &result->labels_error);
    wipe_string(&labels);
    if (!result->labels && manifest_needs_labels) return;
    result->manifest = write_record_file(join_path(dir, MANIFEST_NAME), manifest_text(rows, record),
                                         &result->manifest_error);
}

namespace {

// The header line of a record file, without its line end.
std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

RecordRead read_manifest(const std::string& dir, std::vector<RecordedRow>* rows,
                         std::string* error) {
    rows->clear();
    const std::string path = join_path(dir, MANIFEST_NAME);
    const OsFileKind kind = os_file_kind(path);
    if (kind == OsFileKind::missing) return RecordRead::missing;
    if (kind != OsFileKind::regular) {
        *error = path + ": not a file that statichex writes";
        return RecordRead::foreign;
    }
    constexpr size_t RECORD_MAX_SIZE = 256u << 20;
    std::string text;
    if (!os_read_file(path, RECORD_MAX_SIZE, &text, error)) return RecordRead::unreadable;
    const std::string header = first_line(text);
    if (header != MANIFEST_HEADER && header != MANIFEST_HEADER_V1) {
        *error = path + ": not a manifest that statichex wrote (its header is not \"" +
                 MANIFEST_HEADER + "\")";
        return RecordRead::foreign;
    }
    // Counted first so that the rows are reserved once; a text that the
    // count refuses is refused below with the same error.
    size_t filled = 0;
    if (CsvSyntaxError e; csv_count_filled_records(text, ',', &filled, &e) && filled > 1) {
        rows->reserve(filled - 1);
    }
    CsvReader reader(text);
    CsvRecord record;
    std::map<std::string, size_t, std::less<>> columns;
    if (reader.next(&record)) {
        for (size_t i = 0; i < record.fields.size(); ++i) {
            columns.emplace(std::string(record.fields[i].value), i);
        }
    }
    const auto field = [&](const CsvRecord& r, const char* name) {
        auto c = columns.find(name);
        if (c == columns.end() || c->second >= r.fields.size()) return std::string();
        return csv_safe_value(r.fields[c->second].value);
    };
    while (reader.next(&record)) {
        const CsvRecord& r = record;
        if (r.fields.size() == 1 && r.fields[0].value.empty()) continue;
        rows->push_back({r.line, field(r, "row"), field(r, "name"), field(r, "file"),
                         field(r, "setup_id"), field(r, "uuid"), field(r, "sha256"),
                         field(r, "status"), field(r, "reason"), field(r, "new_code"),
                         field(r, "issued"), field(r, "key"), field(r, "record")});
    }
    if (reader.failed()) {
        const CsvSyntaxError& e = reader.error();
        *error =
            path + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.reason;
        rows->clear();
        return RecordRead::unreadable;
    }
    return RecordRead::ok;
}

std::vector<size_t> match_recorded_rows(const std::vector<DeviceRow>& rows,
                                        const std::vector<RecordedRow>& recorded) {
    std::map<std::string, std::vector<size_t>> by_key;  // consumed from the back
    std::map<std::string, size_t> keyless;
    for (size_t e = recorded.size(); e-- > 0;) {
        if (!recorded[e].key.empty())
            by_key[recorded[e].key].push_back(e);
        else
            keyless[recorded[e].file] = e;
    }
    std::vector<size_t> match(rows.size(), NO_ENTRY);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        if (auto k = by_key.find(row_key(rows[i])); k != by_key.end() && !k->second.empty()) {
            match[i] = k->second.back();
            k->second.pop_back();
        } else if (auto v1 = keyless.find(image_file_name(rows[i].row, rows[i].name));
                   v1 != keyless.end()) {
            match[i] = v1->second;
            keyless.erase(v1);
        }
    }
    return match;
}

RecordRead probe_labels(const std::string& dir, std::string* error) {
    const std::string path = join_path(dir, LABELS_NAME);
    const OsFileKind kind = os_file_kind(path);
    if (kind == OsFileKind::missing) return RecordRead::missing;
    if (kind != OsFileKind::regular) {
        *error = path + ": not a file that statichex writes";
        return RecordRead::foreign;
    }
    std::string text;
    if (!os_read_file(path, 256u << 20, &text, error)) return RecordRead::unreadable;
    const std::string header = first_line(text);
    wipe_string(&text);
    if (header != LABELS_HEADER && header != LABELS_HEADER_V1) {
        *error = path + ": not a labels.csv that statichex wrote (its header is not \"" +
                 LABELS_HEADER + "\")";
        return RecordRead::foreign;
    }
    return RecordRead::ok;
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    const char separator = os_path_separator();
    const char last = dir.back();
    if (last == '/' || last == separator) return dir + name;
    // Where '\' separates, a directory written with it gets it again: the
    // user's "D:\run" gives "D:\run\manifest.csv", not "D:\run/manifest.csv".
    const bool backslashes = separator == '\\' && dir.find('\\') != std::string::npos;
    return dir + (backslashes ? '\\' : '/') + name;
}

}  // namespace statichex_tool
