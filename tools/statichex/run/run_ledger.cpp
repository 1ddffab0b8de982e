// SPDX-License-Identifier: MIT
#include "statichex/run/run_ledger.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "platform/platform.h"
#include "statichex/common/csv_reader.h"
#include "statichex/common/input.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/image/request_values.h"
#include "statichex/os/os.h"
#include "statichex/os/write_budget.h"
#include "statichex/run/setup_codes.h"
#include "statichex/run/sha256.h"

namespace statichex_tool {

const char* row_status_text(RowStatus status) {
    switch (status) {
        case RowStatus::written:
            return "written";
        case RowStatus::kept:
            return "kept";
        case RowStatus::failed:
            return "failed";
        // Leaves the switch for the shared return below, which also gives a value outside the
        // enumeration a text.
        case RowStatus::not_run:
            break;
    }
    return "not-run";
}

// Compares against row_status_text itself, so the two directions cannot drift apart; a new status
// has to join the list here as well. *status is left untouched when nothing matches.
bool parse_row_status(std::string_view text, RowStatus* status) {
    for (const RowStatus s :
         {RowStatus::not_run, RowStatus::written, RowStatus::kept, RowStatus::failed}) {
        if (text == row_status_text(s)) {
            *status = s;
            return true;
        }
    }
    return false;
}

bool sha256_of(std::string_view data, Sha256* digest) {
    return sha256_digest(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                         digest->data());
}

bool sha256_hex(std::string_view data, std::string* hex) {
    Sha256 digest{};
    hex->clear();
    if (!sha256_of(data, &digest)) return false;
    *hex = digest_hex(digest);
    return true;
}

std::string digest_hex(const Sha256& digest) {
    std::string text = hex_upper(digest);
    for (char& c : text) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

namespace {

// What a spreadsheet takes for the start of a formula ('=', '+', '-', '@',
// a tab, a carriage return), and the quote mark that csv_safe_field puts
// before them, which must then be escaped in turn.
constexpr std::string_view FORMULA_STARTS = "=+-@\t\r'";

}  // namespace

std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return std::string(value);
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted.push_back('"');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string csv_safe_field(std::string_view value) {
    if (!value.empty() && FORMULA_STARTS.find(value[0]) != std::string_view::npos) {
        return csv_field(std::string("'").append(value));
    }
    return csv_field(value);
}

std::string csv_safe_value(std::string_view field) {
    // Strips the "'" only before a character that csv_safe_field would have guarded: '=1 gives =1,
    // and ''a gives 'a. A field such as 'abc is not its output and stays as it is.
    if (field.size() >= 2 && field[0] == '\'' &&
        FORMULA_STARTS.find(field[1]) != std::string_view::npos) {
        field.remove_prefix(1);
    }
    return std::string(field);
}

namespace {

const char* yes(bool value) { return value ? "yes" : ""; }

// "0xFF": the fill column.
std::string format_byte_value(uint8_t value) {
    constexpr char digits[] = "0123456789ABCDEF";
    return {'0', 'x', digits[value >> 4], digits[value & 15]};
}

}  // namespace

namespace {

// One manifest line of r, appended to *text.
// The file form's columns: empty for the library's own Intel HEX image,
// which the manifest's readers take as they took every file before the
// form was recorded.
std::string file_form(const LedgerRow& r) {
    if (std::string_view(r.format) == "hex" && *r.firmware_sha256 == '\0') return ",,,,,";
    return std::string(r.format) + "," + format_base_address(r.base) + "," +
           std::to_string(r.span) + "," + format_byte_value(r.fill) + "," +
           format_base_address(r.low) + "," + std::string(r.firmware_sha256);
}

void append_manifest_line(std::string* text, const LedgerRow& r, const std::string& record) {
    const bool present = row_has_image(r.status);
    text->append(std::to_string(r.row)).push_back(',');
    text->append(csv_safe_field(r.name())).push_back(',');
    text->append(r.file()).push_back(',');
    text->append(csv_safe_field(r.setup_id())).push_back(',');
    text->append(r.uuid).push_back(',');
    if (present) text->append(digest_hex(r.sha256));
    text->push_back(',');
    text->append(row_status_text(r.status)).push_back(',');
    text->append(csv_safe_field(r.reason)).push_back(',');
    text->append(yes(r.new_code)).push_back(',');
    text->append(yes(r.issued)).push_back(',');
    text->append(r.key).push_back(',');
    text->append(record).push_back(',');
    text->append(file_form(r)).push_back('\n');
}

// One labels.csv line of r (a row with an image), appended to *text. The
// code passes through a local buffer that is wiped.
void append_labels_line(std::string* text, const LedgerRow& r, const std::string& record) {
    std::string code = format_setup_code(r.setup_code);
    text->append(std::to_string(r.row)).push_back(',');
    text->append(csv_field(r.name())).push_back(',');
    text->append(csv_field(r.setup_id())).push_back(',');
    text->append(code).push_back(',');
    text->append(record).push_back('\n');
    wipe_string(&code);
}

// The bytes of r's manifest line: the line built in *scratch, which is
// reused from row to row (it never holds a code).
size_t manifest_line_size(std::string* scratch, const LedgerRow& r, const std::string& record) {
    scratch->clear();
    append_manifest_line(scratch, r, record);
    return scratch->size();
}

// The bytes of r's labels line, counted without writing the code: every
// code is 123-45-678.
size_t labels_line_size(const LedgerRow& r, const std::string& record) {
    return std::to_string(r.row).size() + csv_field(r.name()).size() +
           csv_field(r.setup_id()).size() + 10 + record.size() + 5;
}

}  // namespace

size_t manifest_text_size(std::span<const LedgerRow> rows, const std::string& record) {
    size_t size = sizeof MANIFEST_HEADER;  // the header and its line end
    std::string scratch;
    for (const LedgerRow& r : rows) size += manifest_line_size(&scratch, r, record);
    return size;
}

size_t labels_text_size(std::span<const LedgerRow> rows, const std::string& record) {
    size_t size = sizeof LABELS_HEADER;
    for (const LedgerRow& r : rows) {
        if (row_has_image(r.status)) size += labels_line_size(r, record);
    }
    return size;
}

std::string manifest_text(std::span<const LedgerRow> rows, const std::string& record) {
    // Sized in a first pass and reserved once: the text is the largest
    // block a run holds, and growing it by doubling would hold up to three
    // times its size at once.
    std::string text;
    text.reserve(manifest_text_size(rows, record));
    text.append(MANIFEST_HEADER).push_back('\n');
    for (const LedgerRow& r : rows) append_manifest_line(&text, r, record);
    return text;
}

std::string labels_text(std::span<const LedgerRow> rows, const std::string& record) {
    // Reserved exactly, once, so that the text never moves: a reallocation
    // would leave copies of the codes behind, out of reach of the caller's
    // wipe.
    std::string text;
    text.reserve(labels_text_size(rows, record));
    text.append(LABELS_HEADER).push_back('\n');
    for (const LedgerRow& r : rows) {
        if (row_has_image(r.status)) append_labels_line(&text, r, record);
    }
    return text;
}

LedgerRoom ledger_room(std::span<const LedgerRow> rows, size_t failures, size_t reason_size) {
    // Each row as the final records would write it at its longest: written
    // (or failed), issued, a new code, a UUID. Sized one row at a time, so
    // that no copy of the ledger or of its text is held.
    const std::string record(32, '0');
    constexpr size_t block = 4096;
    size_t labels = sizeof LABELS_HEADER;
    size_t manifest = sizeof MANIFEST_HEADER;
    std::string scratch;
    for (const LedgerRow& row : rows) {
        LedgerRow r;
        r.row = row.row;
        r.status = row.status == RowStatus::failed ? RowStatus::failed : RowStatus::written;
        r.new_code = true;
        r.issued = true;
        r.texts = row.texts;
        const std::string no_uuid(36, '0');
        r.uuid = row.uuid.empty() && r.status != RowStatus::failed ? std::string_view(no_uuid)
                                                                   : row.uuid.view();
        r.reason = row.reason;
        r.key = row.key;
        // How the file holds the static data (merged, bin, srec): known
        // before the records are sized, and as long in the final manifest.
        r.format = row.format;
        r.base = row.base;
        r.span = row.span;
        r.fill = row.fill;
        r.low = row.low;
        r.firmware_sha256 = row.firmware_sha256;
        if (r.status != RowStatus::failed) labels += labels_line_size(r, record);
        manifest += manifest_line_size(&scratch, r, record);
    }
    return {labels + block,
            manifest + std::min(failures, rows.size()) * (reason_size * 2 + 2) + block};
}

std::string new_run_id() {
    uint32_t words[2] = {0, 0};
    if (!secure_random_u32(&words[0]) || !secure_random_u32(&words[1])) {
        // Unique enough to tell two runs apart, which is all it is for.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        words[0] = static_cast<uint32_t>(os_process_id());
        words[1] = static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32);
    }
    return concat(composed(hex_fixed(words[0], 8, false)), composed(hex_fixed(words[1], 8, false)));
}

namespace {

// A record's text made a piece at a time for os_write_from_room_at: its
// lines, a row at a time, in one buffer of about PIECE bytes that is
// reused from piece to piece, so that the whole text is never held. For
// labels.csv, whose lines hold codes, the buffer never grows while it
// holds a line (each line's size is known beforehand: a piece ends before
// a line that would not fit), and it is wiped before each piece is made
// and when it goes.
class RecordPieces {
   public:
    static constexpr size_t PIECE = 32 << 10;

    RecordPieces(std::span<const LedgerRow> rows, const std::string& record, bool labels)
        : rows_(rows), record_(record), labels_(labels) {
        buffer_.reserve(PIECE + 512);
    }
    ~RecordPieces() { wipe_string(&buffer_); }
    RecordPieces(const RecordPieces&) = delete;
    RecordPieces& operator=(const RecordPieces&) = delete;

    std::span<const char> next() {
        wipe_string(&buffer_);
        if (!header_done_) {
            buffer_.append(labels_ ? LABELS_HEADER : MANIFEST_HEADER).push_back('\n');
            header_done_ = true;
        }
        for (; next_row_ < rows_.size() && buffer_.size() < PIECE; ++next_row_) {
            const LedgerRow& r = rows_[next_row_];
            if (!labels_) {
                append_manifest_line(&buffer_, r, record_);
                continue;
            }
            if (!row_has_image(r.status)) continue;
            const size_t line = labels_line_size(r, record_);
            if (buffer_.size() + line > buffer_.capacity()) {
                if (!buffer_.empty()) break;
                buffer_.reserve(line);  // empty: no code is left behind
            }
            append_labels_line(&buffer_, r, record_);
        }
        return buffer_;
    }

   private:
    std::span<const LedgerRow> rows_;
    const std::string& record_;
    bool labels_;
    bool header_done_ = false;
    size_t next_row_ = 0;
    std::string buffer_;
};

bool write_record_file(const OsRunDirectory& dir, const char* name, const std::string* room,
                       std::span<const LedgerRow> rows, const std::string& record, bool labels,
                       std::string* error) {
    if (write_fault_injected(name)) {
        *error = "cannot rename a temporary file to " + join_path(dir.path, name) +
                 ": Permission denied (injected)";
        return false;
    }
    if (room != nullptr) {
        RecordPieces pieces(rows, record, labels);
        return os_write_from_room_at(
                   dir, *room, name, [&pieces] { return pieces.next(); }, error) ||
               os_reason(error);
    }
    std::string text = labels ? labels_text(rows, record) : manifest_text(rows, record);
    const bool ok = os_write_at(dir, name, text, error) || os_reason(error);
    wipe_string(&text);
    return ok;
}

}  // namespace

void write_ledger(const OsRunDirectory& dir, std::span<const LedgerRow> rows,
                  const std::string& record, bool manifest_needs_labels, LedgerWrite* result,
                  const LedgerRooms* rooms) {
    *result = LedgerWrite{};
    // Written from a room, each record is made a piece at a time; without
    // one, whole, and labels.csv's text wiped and freed before the
    // manifest's is built: the two are never held at once.
    result->labels = write_record_file(dir, LABELS_NAME, rooms ? &rooms->labels : nullptr, rows,
                                       record, true, &result->labels_error);
    if (!result->labels && manifest_needs_labels) return;
    result->manifest = write_record_file(dir, MANIFEST_NAME, rooms ? &rooms->manifest : nullptr,
                                         rows, record, false, &result->manifest_error);
}

namespace {

// 256 MiB, the most that is read of either record file.
constexpr size_t RECORD_MAX_SIZE = 256u << 20;

// The header line of a record file, without its line end.
std::string first_line(const std::string& text) {
    // Without a line end, find gives npos and substr takes the whole text, so a file holding just
    // a header is still recognised.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A record file's columns by the names of its header, which reader has
// just read into *header; a record's field by its column's name, "" where
// the header or the record has no such column.
class RecordColumns {
   public:
    // guarded: the file's values carry csv_safe_field's "'" (manifest.csv).
    RecordColumns(CsvReader& reader, CsvRecord* header, bool guarded = true) : guarded_(guarded) {
        if (!reader.next(header)) return;
        for (size_t i = 0; i < header->fields.size(); ++i) {
            columns_.emplace(std::string(header->fields[i].value), i);
        }
    }

    std::string field(const CsvRecord& r, std::string_view name) const {
        auto c = columns_.find(name);
        if (c == columns_.end() || c->second >= r.fields.size()) return std::string();
        const std::string_view value = r.fields[c->second].value;
        return guarded_ ? csv_safe_value(value) : std::string(value);
    }

   private:
    std::map<std::string, size_t, std::less<>> columns_;
    bool guarded_;
};

// An empty line between records, which a record file may end with.
bool empty_line(const CsvRecord& r) { return r.fields.size() == 1 && r.fields[0].value.empty(); }

std::string syntax_error(const std::string& path, const CsvSyntaxError& e) {
    return concat(composed(source_place(path, e.line, e.column)), ": ", composed(e.reason));
}

// A record file of the tool, read whole into *text: the file name of the
// held directory, a regular file of the run's account with one link, whose
// header is header (or the first version's, header_v1). *error names the
// file and the problem for every result but ok and missing; `what` names
// the kind of file in it ("a manifest").
RecordRead read_record_file(const OsRunDirectory& dir, const char* name, const char* header,
                            const char* header_v1, const char* what, std::string* text,
                            std::string* error, const char* header_v2 = nullptr) {
    const std::string path = join_path(dir.path, name);
    std::string why;
    switch (os_read_own_at(dir, name, RECORD_MAX_SIZE, text, &why)) {
        case OsOwnFile::missing:
            return RecordRead::missing;
        case OsOwnFile::not_own:
            *error = concat(redacted(path), ": ", redacted(os_fault_text(why)),
                            ": not a record that statichex keeps");
            return RecordRead::not_own;
        case OsOwnFile::unreadable:
        case OsOwnFile::in_use:
            *error = concat(redacted(path), " ", redacted(why));
            return RecordRead::unreadable;
        case OsOwnFile::ok:
            break;
    }
    if (const std::string first = first_line(*text);
        first != header && first != header_v1 && (header_v2 == nullptr || first != header_v2)) {
        *error = concat(redacted(path), ": not ", what,
                        " that statichex wrote (its header is not \"", header, "\")");
        return RecordRead::foreign;
    }
    return RecordRead::ok;
}

// Reads DIR/manifest.csv into *text; *error as read_manifest says it.
RecordRead read_manifest_text(const OsRunDirectory& dir, std::string* text, std::string* error) {
    return read_record_file(dir, MANIFEST_NAME, MANIFEST_HEADER, MANIFEST_HEADER_V1, "a manifest",
                            text, error, MANIFEST_HEADER_V2);
}

// Hands each line of a manifest's text to each (after filled, the count of
// its lines, when it could be counted), as a RecordedRow that is reused
// from line to line. Unreadable, with *error, at a syntax error.
template <typename Counted, typename Each>
RecordRead parse_manifest(const OsRunDirectory& dir, const std::string& text, std::string* error,
                          Counted filled, Each each) {
    // Counted first so that the rows are reserved once; a text that the
    // count refuses is refused below with the same error.
    size_t count = 0;
    if (CsvSyntaxError e; csv_count_filled_records(text, ',', &count, &e) && count > 1) {
        filled(count - 1);
    }
    CsvReader reader(text);
    CsvRecord record;
    const RecordColumns columns(reader, &record);
    RecordedRow row;
    while (reader.next(&record)) {
        const CsvRecord& r = record;
        if (empty_line(r)) continue;
        row.line = r.line;
        row.row = columns.field(r, "row");
        row.name = columns.field(r, "name");
        row.file = columns.field(r, "file");
        row.setup_id = columns.field(r, "setup_id");
        row.uuid = columns.field(r, "uuid");
        row.sha256 = columns.field(r, "sha256");
        row.status_text = columns.field(r, "status");
        row.status.reset();
        if (RowStatus status; parse_row_status(row.status_text, &status)) row.status = status;
        row.reason = columns.field(r, "reason");
        row.new_code = columns.field(r, "new_code") == "yes";
        row.issued = columns.field(r, "issued") == "yes";
        row.key = columns.field(r, "key");
        row.record = columns.field(r, "record");
        row.format = columns.field(r, "format");
        row.base = columns.field(r, "base");
        row.span = columns.field(r, "span");
        row.fill = columns.field(r, "fill");
        row.low = columns.field(r, "low");
        row.firmware_sha256 = columns.field(r, "firmware_sha256");
        each(row);
    }
    if (reader.failed()) {
        *error = syntax_error(join_path(dir.path, MANIFEST_NAME), reader.error());
        return RecordRead::unreadable;
    }
    return RecordRead::ok;
}

}  // namespace

RecordRead read_manifest(const OsRunDirectory& dir, std::vector<RecordedRow>* rows,
                         std::string* error) {
    rows->clear();
    std::string text;
    if (const RecordRead read = read_manifest_text(dir, &text, error); read != RecordRead::ok) {
        return read;
    }
    const RecordRead read = parse_manifest(
        dir, text, error, [rows](size_t count) { rows->reserve(count); },
        [rows](const RecordedRow& row) { rows->push_back(row); });
    if (read != RecordRead::ok) rows->clear();
    return read;
}

RecordRead read_earlier_manifest(const OsRunDirectory& dir, EarlierRecords* records,
                                 std::string* error, bool names) {
    *records = EarlierRecords{};
    // Two passes over the one text read: the first sizes the block of
    // texts, so that it is reserved once at its exact size; the lines are
    // counted before either. A write's lines share one record value: it is
    // held once for a run of lines that repeat it.
    std::string text;
    if (const RecordRead read = read_manifest_text(dir, &text, error); read != RecordRead::ok) {
        return read;
    }
    size_t count = 0;
    size_t bytes = 0;
    std::string last_record;
    RecordRead read = parse_manifest(
        dir, text, error, [&count](size_t n) { count = n; },
        [&](const RecordedRow& row) {
            bytes +=
                row.row.size() + (names ? row.name.size() : 0) + row.file.size() + row.key.size();
            if (row.record.view() != last_record) {
                bytes += row.record.size();
                last_record = row.record.str();
            }
        });
    if (read != RecordRead::ok) return read;
    records->lines_.reserve(count);
    records->text_.reserve(bytes);
    std::string& block = records->text_;
    // The block is at most the manifest's text, which is at most 256 MiB;
    // a field is at most a line's 64 KiB (cut at 65,535 bytes all the same).
    const auto add = [&block](std::string_view value, uint16_t* size) {
        *size = static_cast<uint16_t>(std::min<size_t>(value.size(), UINT16_MAX));
        block.append(value.substr(0, *size));
    };
    std::vector<EarlierRecords::Line>& lines = records->lines_;
    return parse_manifest(
        dir, text, error, [](size_t) {},
        [&](const RecordedRow& row) {
            EarlierRecords::Line line;
            line.at = static_cast<uint32_t>(block.size());
            add(row.row, &line.sizes[0]);
            if (names) add(row.name, &line.sizes[1]);
            add(row.file, &line.sizes[2]);
            add(row.key.view(), &line.sizes[3]);
            if (!lines.empty() && records->record(lines.size() - 1) == row.record.view()) {
                line.record_at = lines.back().record_at;
                line.sizes[4] = lines.back().sizes[4];
            } else {
                line.record_at = static_cast<uint32_t>(block.size());
                add(row.record.view(), &line.sizes[4]);
            }
            line.status =
                row.status ? static_cast<uint8_t>(*row.status) : EarlierRecords::NO_STATUS;
            line.issued = row.issued;
            lines.push_back(line);
        });
}

namespace {

// Rows matched to recorded entries by key, then by file name, over any
// form of the entries (key_of and file_of give an entry's key and file):
// sorted arrays of the entries' indices in place of maps of strings.
template <typename KeyOf, typename FileOf>
std::vector<size_t> match_rows(const std::vector<DeviceRow>& rows, size_t entries, KeyOf key_of,
                               FileOf file_of) {
    // Entries with a key, by key and then in their order: the rows of one
    // key take them from the first on; taken[first of its group] counts
    // those taken. Entries without a key, by file and then in their
    // order: a file's first entry is the one a row takes, once.
    std::vector<uint32_t> keyed;
    std::vector<uint32_t> keyless;
    for (size_t e = 0; e < entries; ++e) {
        (key_of(e).empty() ? keyless : keyed).push_back(static_cast<uint32_t>(e));
    }
    const auto by = [](auto field) {
        return [field](uint32_t a, uint32_t b) {
            const std::string_view fa = field(a);
            const std::string_view fb = field(b);
            return fa != fb ? fa < fb : a < b;
        };
    };
    std::sort(keyed.begin(), keyed.end(), by(key_of));
    std::sort(keyless.begin(), keyless.end(), by(file_of));
    std::vector<uint32_t> taken_keyed(keyed.size(), 0);
    std::vector<uint8_t> taken_keyless(keyless.size(), 0);
    const auto first_of = [](const std::vector<uint32_t>& sorted, auto field,
                             std::string_view value) {
        return static_cast<size_t>(
            std::lower_bound(sorted.begin(), sorted.end(), value,
                             [field](uint32_t e, std::string_view v) { return field(e) < v; }) -
            sorted.begin());
    };
    std::vector<size_t> match(rows.size(), NO_ENTRY);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        const std::string key = row_key(rows[i]);
        const size_t k = first_of(keyed, key_of, key);
        if (k < keyed.size() && key_of(keyed[k]) == key) {
            const size_t next = k + taken_keyed[k];
            if (next < keyed.size() && key_of(keyed[next]) == key) {
                match[i] = keyed[next];
                ++taken_keyed[k];
                continue;
            }
        }
        const std::string file = image_file_name(rows[i].row, std::string(rows[i].name()));
        const size_t f = first_of(keyless, file_of, file);
        if (f < keyless.size() && taken_keyless[f] == 0 && file_of(keyless[f]) == file) {
            match[i] = keyless[f];
            taken_keyless[f] = 1;
        }
    }
    return match;
}

}  // namespace

std::vector<size_t> match_recorded_rows(const std::vector<DeviceRow>& rows,
                                        const std::vector<RecordedRow>& recorded) {
    return match_rows(
        rows, recorded.size(), [&recorded](size_t e) { return recorded[e].key.view(); },
        [&recorded](size_t e) { return std::string_view(recorded[e].file); });
}

std::vector<size_t> match_recorded_rows(const std::vector<DeviceRow>& rows,
                                        const EarlierRecords& recorded) {
    return match_rows(
        rows, recorded.size(), [&recorded](size_t e) { return recorded.key(e); },
        [&recorded](size_t e) { return recorded.file(e); });
}

RecordRead probe_labels(const OsRunDirectory& dir, std::string* error) {
    std::string text;
    const WipeOnExit wipe(&text);  // every code of the run
    return read_record_file(dir, LABELS_NAME, LABELS_HEADER, LABELS_HEADER_V1, "a labels.csv",
                            &text, error);
}

RecordedLabels::~RecordedLabels() {
    // Clears the codes in place, before the map frees its nodes.
    for (auto& [row, label] : by_row) secure_wipe(&label.code, sizeof label.code);
}

bool read_labels(const OsRunDirectory& dir, RecordedLabels* labels,
                 std::vector<std::string>* problems, std::string* error) {
    const std::string path = join_path(dir.path, LABELS_NAME);
    labels->present = false;
    std::string text;
    const WipeOnExit wipe(&text);
    switch (read_record_file(dir, LABELS_NAME, LABELS_HEADER, LABELS_HEADER_V1, "a labels.csv",
                             &text, error)) {
        case RecordRead::missing:
            return true;
        case RecordRead::ok:
            break;
        case RecordRead::not_own:
            // Anything but the run's own file there (a FIFO, a link, another
            // account's file) is no run's labels.csv: a problem to report,
            // never something to wait on or take codes from.
            problems->push_back(*error);
            error->clear();
            return true;
        default:
            return false;
    }
    labels->present = true;
    CsvReader reader(text);
    CsvRecord record;
    const RecordColumns columns(reader, &record, false);
    const size_t width = record.fields.size();
    while (reader.next(&record)) {
        const CsvRecord& r = record;
        if (empty_line(r)) continue;
        const std::string where = source_place(path, r.line) + ": ";
        std::string text_code = columns.field(r, "setup_code");
        RecordedLabel label{r.line, 0, columns.field(r, "record")};
        std::string why;
        const std::string row = columns.field(r, "row");
        if (r.fields.size() != width) {
            problems->push_back(concat(composed(where), "the line has ", r.fields.size(),
                                       r.fields.size() == 1 ? " field" : " fields", ", the header ",
                                       width));
        } else if (!parse_setup_code_text(text_code, &label.code, &why)) {
            problems->push_back(concat(composed(where), "setup_code: ", composed(why)));
        } else if (row.empty() || row.find_first_not_of("0123456789") != std::string::npos) {
            problems->push_back(where + "no row number");
        } else if (!labels->by_row.emplace(row, label).second) {
            problems->push_back(concat(composed(where), "a second label for row ", redacted(row)));
        }
        wipe_string(&text_code);
        secure_wipe(&label.code, sizeof label.code);
    }
    if (reader.failed()) {
        *error = syntax_error(path, reader.error());
        return false;
    }
    return true;
}

// An empty dir gives the bare name, relative to the current directory, rather than a path from the
// root.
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
