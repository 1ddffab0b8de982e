/*
 * Turns the rows of a run into the text of manifest.csv and labels.csv and writes both files.
 * Names, setup IDs and reasons pass through csv_safe_field on the way out, and csv_safe_value
 * takes its leading mark off again when the records are read back. ledger_room builds the same two
 * texts from rows filled in as if finished, so its estimate follows the real format. write_ledger
 * wipes the labels text after the attempt to write it, whether or not that succeeded.
 */
#include "run_ledger.h"

#include <algorithm>
#include <vector>

#include "os.h"
#include "request.h"
#include "tool.h"

const char* row_status_text(RowStatus status) {
    switch (status) {
        case RowStatus::written: return "written";
        case RowStatus::kept: return "kept";
        case RowStatus::failed: return "failed";
        // Leaves the switch for the return below, so a value outside the enum also reads as
        // not-run.
        case RowStatus::not_run: break;
    }
    return "not-run";
}

std::string csv_safe_field(std::string_view value) {
    std::string safe;
    // =1+2 becomes '=1+2 and 'a becomes ''a, so removing one mark restores either.
    if (!value.empty() && std::string_view("=+-@\t\r'").find(value[0]) != std::string_view::npos) {
        safe.push_back('\'');
    }
    safe.append(value);
    // The mark is added before this test, so it ends up inside the quotes: -5,0 becomes "'-5,0".
    if (safe.find_first_of(",\"\r\n") == std::string::npos) return safe;
    std::string quoted = "\"";
    for (char c : safe) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string csv_safe_value(std::string_view field) {
    // The mark goes only when a character that csv_safe_field marks follows it, so '12 stays as it
    // is.
    if (field.size() >= 2 && field[0] == '\'' &&
        std::string_view("=+-@\t\r'").find(field[1]) != std::string_view::npos) {
        field.remove_prefix(1);
    }
    return std::string(field);
}

std::string manifest_text(std::span<const LedgerRow> rows) {
    std::string text = std::string(MANIFEST_HEADER) + "\n";
    for (const LedgerRow& r : rows) {
        const bool present = r.status == RowStatus::written || r.status == RowStatus::kept;
        // file, uuid and sha256 go in unescaped, so they must hold no comma, quote or line end.
        text += std::to_string(r.row) + "," + csv_safe_field(r.name) + "," + r.file + "," +
                csv_safe_field(r.setup_id) + "," + r.uuid + "," + (present ? r.sha256 : "") +
                "," + row_status_text(r.status) + "," + csv_safe_field(r.reason) + "\n";
    }
    return text;
}

std::string labels_text(std::span<const LedgerRow> rows) {
    // Reserved up front so that the text never moves: a reallocation would
    // leave copies of the codes behind, out of reach of the caller's wipe.
    size_t size = sizeof LABELS_HEADER;
    // Doubling covers a field made of quotes only. The 48 covers the row number, the separators,
    // the code and up to three added characters per field: the mark and the two enclosing quotes.
    for (const LedgerRow& r : rows) size += 2 * (r.name.size() + r.setup_id.size()) + 48;
    std::string text;
    text.reserve(size);
    text.append(LABELS_HEADER).push_back('\n');
    for (const LedgerRow& r : rows) {
        if (r.status != RowStatus::written && r.status != RowStatus::kept) continue;
        std::string code = format_setup_code(r.setup_code);
        text.append(std::to_string(r.row)).push_back(',');
        text.append(csv_safe_field(r.name)).push_back(',');
        text.append(csv_safe_field(r.setup_id)).push_back(',');
        text.append(code).push_back('\n');
        wipe_string(&code);
    }
    return text;
}

size_t ledger_room(std::span<const LedgerRow> rows, size_t failures, size_t reason_size) {
    std::vector<LedgerRow> finished(rows.begin(), rows.end());
    for (LedgerRow& r : finished) {
        if (r.status == RowStatus::failed) continue;
        r.status = RowStatus::written;
        r.sha256.assign(64, '0');
        if (r.uuid.empty()) r.uuid.assign(36, '0');
        // labels_text formats this zero, so no real code enters the text built only to be
        // measured.
        r.setup_code = 0;
    }
    constexpr size_t block = 4096;
    // A reason may double and gain two quotes: with a reason_size of 100, 3 failures add 3 * 202 =
    // 606 bytes.
    return manifest_text(finished).size() + labels_text(finished).size() +
           std::min(failures, rows.size()) * (reason_size * 2 + 2) + 2 * block;
}

bool write_ledger(const std::string& dir, std::span<const LedgerRow> rows, std::string* error) {
    // Each file is attempted even when the other failed: on disk each stays
    // either the new one or the last complete one, and both are true.
    std::string labels = labels_text(rows);
    std::string labels_error;
    const bool labels_ok = os_write_file_atomically(dir + "/" + LABELS_NAME, labels, &labels_error);
    wipe_string(&labels);
    std::string manifest_error;
    const bool manifest_ok =
        os_write_file_atomically(dir + "/" + MANIFEST_NAME, manifest_text(rows), &manifest_error);
    if (!manifest_ok) *error = manifest_error;
    if (!labels_ok) *error = manifest_ok ? labels_error : manifest_error + "; " + labels_error;
    return labels_ok && manifest_ok;
}
