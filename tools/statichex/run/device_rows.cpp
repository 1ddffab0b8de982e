// SPDX-License-Identifier: MIT
#include "statichex/run/device_rows.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "platform/platform.h"
#include "statichex/common/csv_reader.h"
#include "statichex/common/input.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/common/text.h"
#include "statichex/pairing/image_check.h"
#include "statichex/run/run_ledger.h"

namespace statichex_tool {

namespace {

constexpr size_t DEVICES_MAX_SIZE = 64u << 20;
constexpr size_t NAME_MAX_LENGTH = 40;

enum class Column { base, setup_code, setup_id, uuid, payload, name };
const std::map<std::string, Column, std::less<>> COLUMNS = {
    {"base", Column::base}, {"setup_code", Column::setup_code}, {"setup_id", Column::setup_id},
    {"uuid", Column::uuid}, {"payload", Column::payload},       {"name", Column::name},
};

std::string normalized_header(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::string out(text.substr(begin, end - begin));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

CsvCellAt cell_at(size_t line, size_t column) {
    return {static_cast<uint32_t>(line), static_cast<uint32_t>(column)};
}

struct Table {
    std::string path;  // for messages
    DeviceRowsFindings* found;
    char separator = ',';
    std::map<Column, size_t> index;
    std::vector<size_t> unnamed;  // columns whose header cell is empty
    size_t width = 0;

    std::string at(size_t line, size_t column) const { return source_place(path, line, column); }
    std::string at(CsvCellAt cell) const { return at(cell.line, cell.column); }
};

// The file's first line, without a UTF-8 byte-order mark and its line end.
std::string_view first_line(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
}

// Excel's first line "sep=;", which it writes where the list separator is
// not a comma: the separator it names, into *separator.
bool separator_line(std::string_view text, char* separator) {
    const std::string_view line = first_line(text);
    if (line.size() != 5 || !(line.starts_with("sep=") || line.starts_with("SEP="))) return false;
    return csv_separator_from_name(std::string(1, line[4]), separator);
}

// A header line without the separator that holds another: a spreadsheet's
// export with ';' (where the comma is the decimal mark) or tabs, or a
// comma-separated file read with --separator. Looked for in the line as
// written, before it is read as CSV, so that a quoted cell ("Kueche; Licht")
// cannot turn the hint into a quoting error.
bool refuse_other_separator(std::string_view header, size_t line, const Table& t) {
    if (header.find(t.separator) != std::string_view::npos) return false;
    for (const char other : {',', ';', '\t'}) {
        if (other == t.separator || header.find(other) == std::string_view::npos) continue;
        const std::string how = other == ','    ? std::string("without --separator")
                                : other == '\t' ? std::string("with --separator tab")
                                                : std::string("with --separator '") + other + "'";
        t.found->problems.push_back(concat(composed(t.at(line, 1)), ": the header is separated by ",
                                           composed(csv_separator_shown(other)), ", not ",
                                           composed(csv_separator_shown(t.separator)),
                                           ": read the file ", composed(how)));
        return true;
    }
    return false;
}

// Whether a header cell may be repeated in a message: a column's name is
// letters, '_', '-' and blanks. Anything with a digit is not shown: a
// header-less file's first line holds its first device's values, a setup
// code among them.
bool showable_header_cell(const std::string& cell) {
    if (cell.empty() || cell.size() > 40) return false;
    return std::all_of(cell.begin(), cell.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' || c == ' ';
    });
}

// A first line that names no column and holds a digit is a device's row:
// the file has no header line.
bool looks_like_device_row(const CsvRecord& header) {
    bool digit = false;
    for (const CsvField& f : header.fields) {
        if (COLUMNS.count(normalized_header(f.value)) != 0) return false;
        digit = digit || std::any_of(f.value.begin(), f.value.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
    }
    return digit;
}

bool read_header(const CsvRecord& header, const std::vector<std::string>& ignored, Table* t) {
    std::vector<std::string> ignored_names;
    for (const std::string& name : ignored) ignored_names.push_back(normalized_header(name));
    for (size_t i = 0; i < header.fields.size(); ++i) {
        const CsvField& f = header.fields[i];
        const std::string name = normalized_header(f.value);
        if (std::find(ignored_names.begin(), ignored_names.end(), name) != ignored_names.end()) {
            continue;
        }
        if (name.empty()) {
            // Spreadsheets export the blank columns beside a table; one
            // that holds a value refuses its row.
            t->unnamed.push_back(i);
            continue;
        }
        auto known = COLUMNS.find(name);
        if (known == COLUMNS.end()) {
            if (looks_like_device_row(header)) {
                t->found->problems.push_back(concat(
                    composed(t->at(header.line, 1)),
                    ": the first line looks like a device row, not a header: put the header line "
                    "first (columns: base, setup_code, setup_id, uuid, payload, name)"));
            } else if (const std::string cell(f.value); showable_header_cell(cell)) {
                t->found->problems.push_back(
                    concat(composed(t->at(f.line, f.column)), ": unknown column \"", redacted(cell),
                           "\" (columns: base, setup_code, setup_id, uuid, payload, "
                           "name; --ignore-column \"",
                           redacted(cell), "\" skips it)"));
            } else {
                t->found->problems.push_back(concat(
                    composed(t->at(f.line, f.column)),
                    ": unknown column, its name not repeated here: it holds a digit or a "
                    "character that is not a letter, and may be a setup code (columns: base, "
                    "setup_code, setup_id, uuid, payload, name)"));
            }
            return false;
        }
        if (!t->index.emplace(known->second, i).second) {
            t->found->problems.push_back(concat(composed(t->at(f.line, f.column)), ": column ",
                                                redacted(name), " named twice"));
            return false;
        }
    }
    for (const char* required : {"base", "setup_id"}) {
        if (t->index.count(COLUMNS.at(required)) == 0) {
            t->found->problems.push_back(
                concat(composed(t->at(header.line, 1)), ": the header has no column ", required));
            return false;
        }
    }
    t->width = header.fields.size();
    return true;
}

// Checks one row and fills *d and *r, its values; on a problem sets
// d->where and d->reason, keeping the values read before it.
void read_row_values(const Table& t, const CsvRecord& record, DeviceRow* d, ImageRequest* request) {
    const auto refuse = [d](CsvCellAt where, std::string reason) {
        d->where = where;
        d->reason = std::move(reason);
    };
    if (record.fields.size() != t.width) {
        return refuse(
            cell_at(record.line, 1),
            concat("the row has ", record.fields.size(),
                   record.fields.size() == 1 ? " field" : " fields", ", the header ", t.width));
    }
    for (const size_t i : t.unnamed) {
        if (const CsvField& f = record.fields[i]; !f.value.empty()) {
            return refuse(cell_at(f.line, f.column), "a value in column " + std::to_string(i + 1) +
                                                         ", which has no name in the header");
        }
    }
    const auto field = [&](Column c) -> const CsvField* {
        auto i = t.index.find(c);
        return i == t.index.end() ? nullptr : &record.fields[i->second];
    };
    const auto at = [](const CsvField* f) { return cell_at(f->line, f->column); };
    // The name first, so that a refused row keeps it in the manifest.
    if (const CsvField* f = field(Column::name); f != nullptr) {
        const std::string_view name = f->value;
        d->set_name(name);
        // Names go into manifest.csv and labels.csv as they are: a zero
        // byte or a control character there would break a record's line or
        // a label printer's, as it would a request's value.
        for (size_t i = 0; i < name.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c == 0x7F) {
                return refuse(at(f), c == 0 ? std::string("name holds a zero byte")
                                            : concat("name holds a control character (byte ",
                                                     composed(hex_fixed(c, 2)), " at character ",
                                                     i + 1, ")"));
            }
        }
        d->name_not_utf8 = !is_utf8(std::string(name));
        if (d->name_not_utf8) d->where = at(f);  // the cell, should the name be refused
    }
    ImageRequest& r = *request;
    r.setup_id = field(Column::setup_id)->value;
    if (const CsvField* f = field(Column::base); !parse_base_address(f->value, &r.base)) {
        return refuse(at(f), "base is not a hexadecimal address of 1 to 8 digits");
    }
    if (const CsvField* f = field(Column::setup_code); f != nullptr && !f->value.empty()) {
        std::string error;
        if (!parse_setup_code_text(f->value, &r.setup_code, &error)) {
            return refuse(at(f), "setup_code: " + error + " (leave it empty for a generated one)");
        }
        d->code_given = true;
        d->code_at = at(f);
        if (is_trivial_setup_code(r.setup_code)) {
            t.found->warnings.push_back(concat(composed(t.at(at(f))),
                                               ": warning: ", TRIVIAL_SETUP_CODE_TEXT,
                                               "; leave setup_code empty for a random one"));
        }
    }
    if (const CsvField* f = field(Column::setup_id); !valid_setup_id(f->value)) {
        return refuse(at(f), "setup_id is not 1 to 4 printable ASCII characters without blanks");
    }
    if (const CsvField* f = field(Column::uuid); f != nullptr && !f->value.empty()) {
        std::array<uint8_t, 16> uuid{};
        if (!parse_uuid(f->value, &uuid)) {
            return refuse(at(f), "uuid is not in the 8-4-4-4-12 hexadecimal form");
        }
        r.uuid = uuid;
    }
    if (const CsvField* f = field(Column::payload); f != nullptr && !f->value.empty()) {
        if (!base64_decode_strict(f->value, &r.payload))
            return refuse(at(f), "payload is not base64");
        if (r.payload.size() > PAYLOAD_MAX) {
            return refuse(at(f), "payload decodes to " + std::to_string(r.payload.size()) +
                                     " bytes; at most 767 fit");
        }
    }
    if (!fits_segment(r)) {
        return refuse(at(field(Column::base)),
                      "the image would cross a 64 KiB boundary from this base");
    }
    d->valid = true;
    if (r.uuid && r.payload.empty()) {
        t.found->warnings.push_back(
            concat(composed(t.at(at(field(Column::uuid)))),
                   ": warning: an image stores the instance UUID only together with a payload"));
    }
}

void read_row(const Table& t, const CsvRecord& record, DeviceRow* d) {
    ImageRequest r;
    read_row_values(t, record, d, &r);
    d->set_request(r);
}

constexpr char NOT_UTF8_NAME[] =
    "name is not UTF-8 text (a Windows-1252 export?): save the file as CSV UTF-8";

void refuse_repeated_uuids(std::vector<DeviceRow>* rows) {
    std::map<std::array<uint8_t, 16>, const DeviceRow*> first;
    for (DeviceRow& d : *rows) {
        if (!d.valid || !d.uuid) continue;
        auto [it, inserted] = first.emplace(*d.uuid, &d);
        if (inserted) continue;
        d.valid = false;
        d.where = cell_at(d.line, 1);
        d.reason = "uuid " + format_uuid(*d.uuid) + " is also row " +
                   std::to_string(it->second->row) + "'s (line " +
                   std::to_string(it->second->line) + ")";
    }
}

// Rows that share a given setup code (a spreadsheet's fill-down) are all
// refused: which of them holds the code meant for its device is unknown.
// Each is named by its cell; the code itself never appears.
void refuse_repeated_codes(std::vector<DeviceRow>* rows) {
    // A flat list sorted by code, wiped at the end: the codes are secrets.
    std::vector<std::pair<uint32_t, DeviceRow*>> by_code;
    by_code.reserve(rows->size());  // never grown: a reallocation frees a copy unwiped
    for (DeviceRow& d : *rows) {
        if (d.valid && d.code_given) by_code.emplace_back(d.setup_code, &d);
    }
    std::sort(by_code.begin(), by_code.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->line < b.second->line;
    });
    for (size_t i = 0; i < by_code.size();) {
        size_t end = i + 1;
        while (end < by_code.size() && by_code[end].first == by_code[i].first) ++end;
        if (end - i > 1) {
            // A few lines name the group; every row of it gets this reason,
            // so listing them all would grow with the square of a fill-down.
            constexpr size_t LINES_SHOWN = 5;
            std::string lines;
            for (size_t k = i; k < end && k - i < LINES_SHOWN; ++k) {
                lines += (lines.empty() ? "" : ", ") + std::to_string(by_code[k].second->line);
            }
            if (end - i > LINES_SHOWN)
                lines += " and " + std::to_string(end - i - LINES_SHOWN) + " more";
            for (size_t k = i; k < end; ++k) {
                DeviceRow* d = by_code[k].second;
                d->valid = false;
                d->where = d->code_at;
                d->reason = "setup_code is the same in " + std::to_string(end - i) +
                            " rows (lines " + lines +
                            "); give each device its own code, or "
                            "--allow-duplicate-codes for a test batch";
            }
        }
        i = end;
    }
    for (auto& entry : by_code) secure_wipe(&entry.first, sizeof entry.first);
}

}  // namespace

bool read_device_rows(const DeviceRowsOptions& o, std::vector<DeviceRow>* rows, size_t* bad,
                      DeviceRowsFindings* found) {
    rows->clear();
    *bad = 0;
    found->warnings.clear();
    found->problems.clear();
    std::string text;
    const WipeOnExit wipe(&text);
    std::string error;
    if (!read_input(o.path, DEVICES_MAX_SIZE, &text, &error)) {
        found->problems.push_back(std::move(error));
        return false;
    }
    Table table{o.path == "-" ? "standard input" : o.path, found, o.separator, {}, {}, 0};
    // An Excel "sep=" line names the separator and is no header; the header
    // follows it. --separator may only say the same (',' is its default).
    char named = 0;
    const bool named_line = separator_line(text, &named);
    if (named_line) {
        if (o.separator != ',' && o.separator != named) {
            found->problems.push_back(
                concat(composed(table.at(1, 1)), ": the file names its separator ",
                       composed(csv_separator_shown(named)), " (sep=), --separator says ",
                       composed(csv_separator_shown(o.separator))));
            return false;
        }
        table.separator = named;
    }
    const size_t header_line = named_line ? 2 : 1;
    const std::string_view whole(text);
    if (refuse_other_separator(first_line(named_line ? whole.substr(whole.find('\n') + 1) : whole),
                               header_line, table)) {
        return false;
    }
    const auto syntax_error = [&](const CsvSyntaxError& e) {
        found->problems.push_back(
            concat(composed(table.at(e.line, e.column)), ": ", composed(e.reason)));
        return false;
    };
    // The whole file is read once before any row is kept: a syntax error or
    // a file over the reader's limits is refused with nothing built.
    size_t filled = 0;
    if (CsvSyntaxError e; !csv_count_filled_records(text, table.separator, &filled, &e)) {
        return syntax_error(e);
    }
    CsvReader reader(text, table.separator);
    CsvRecord record;
    if (named_line && !reader.next(&record)) return syntax_error(reader.error());
    if (!reader.next(&record)) {
        found->problems.push_back(concat(redacted(table.path), ": no header line"));
        return false;
    }
    if (!read_header(record, o.ignored_columns, &table)) return false;
    rows->reserve(filled > 1 ? filled - 1 : 0);

    // Editors end a file with an empty line or two, spreadsheets with rows
    // of bare separators: blank records are held back, one byte each (an
    // empty line or a row of separators; each is one line, so the first's
    // line gives the others'), until a device row shows they are inside the
    // table. The reader's record limit bounds them.
    std::vector<uint8_t> blank_lines;
    size_t first_blank_line = 0;
    while (reader.next(&record)) {
        if (csv_record_is_blank(record)) {
            if (blank_lines.empty()) first_blank_line = record.line;
            blank_lines.push_back(record.fields.size() == 1 ? 1 : 0);
            continue;
        }
        for (size_t k = 0; k < blank_lines.size(); ++k) {
            DeviceRow& d = rows->emplace_back();
            d.row = static_cast<uint32_t>(rows->size());
            d.line = static_cast<uint32_t>(first_blank_line + k);
            d.where = cell_at(d.line, 1);
            d.reason = blank_lines[k] != 0 ? "empty line" : "empty row";
        }
        blank_lines.clear();
        DeviceRow& d = rows->emplace_back();
        d.row = static_cast<uint32_t>(rows->size());
        d.line = static_cast<uint32_t>(record.line);
        read_row(table, record, &d);
        if (d.valid && d.name_not_utf8 && !o.names_may_be_recorded) {
            d.valid = false;
            d.reason = NOT_UTF8_NAME;
        }
    }
    // The count above read this same text to its end: this reading cannot
    // fail.
    if (rows->empty()) {
        // A run of nothing would look like a finished one.
        found->problems.push_back(
            concat(redacted(table.path), ": no device rows after the header"));
        return false;
    }
    refuse_repeated_uuids(rows);
    if (!o.allow_duplicate_codes) refuse_repeated_codes(rows);
    for (const DeviceRow& d : *rows) {
        if (d.valid) continue;
        ++*bad;
        found->problems.push_back(concat(composed(table.at(d.where)), ": ", composed(d.reason)));
    }
    return true;
}

DeviceRow::~DeviceRow() { secure_wipe(&setup_code, sizeof setup_code); }

ImageRequest DeviceRow::request() const {
    ImageRequest r;
    r.base = base;
    r.setup_code = setup_code;
    r.setup_id = setup_id();
    r.uuid = uuid;
    const std::span<const uint8_t> bytes = payload();
    r.payload.assign(bytes.begin(), bytes.end());
    return r;
}

void DeviceRow::set_request(const ImageRequest& r) {
    base = r.base;
    setup_code = r.setup_code;
    uuid = r.uuid;
    texts.set(1, r.setup_id);
    texts.set(2,
              std::string_view(reinterpret_cast<const char*>(r.payload.data()), r.payload.size()));
}

std::string row_key(const DeviceRow& d) {
    // Each value with its length, so that no two rows' values run together
    // into the same text.
    std::string text;
    const auto add = [&text](const std::string& value) {
        text += std::to_string(value.size()) + ":" + value + ";";
    };
    add(hex_fixed(d.base, 8));
    add(std::string(d.setup_id()));
    add(d.uuid ? format_uuid(*d.uuid) : std::string());
    add(hex_upper(d.payload()));
    add(std::string(d.name()));
    // Without the system's hash the key is empty, as a bad row's, and the
    // run ends as the machine's failure (sha256_failed_once).
    std::string key;
    (void)sha256_hex(text, &key);
    return key.substr(0, std::min<size_t>(key.size(), 16));
}

size_t check_recorded_names(std::vector<DeviceRow>* rows, const std::set<std::string>& recorded,
                            const std::string& csv, std::vector<std::string>* problems) {
    size_t refused = 0;
    for (DeviceRow& d : *rows) {
        if (!d.valid || !d.name_not_utf8 || recorded.count(std::string(d.name())) != 0) continue;
        d.valid = false;
        d.reason = NOT_UTF8_NAME;
        problems->push_back(concat(composed(source_place(csv, d.where.line, d.where.column)), ": ",
                                   composed(d.reason)));
        ++refused;
    }
    return refused;
}

std::string image_file_name(size_t row, const std::string& name, unsigned copy,
                            std::string_view extension) {
    std::string safe;
    for (unsigned char c : name) {
        const bool keep =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) {
            if (safe.size() == NAME_MAX_LENGTH) break;
            safe.push_back(static_cast<char>(c));
        } else if (!safe.empty() && safe.back() != '-' && safe.size() < NAME_MAX_LENGTH) {
            safe.push_back('-');
        }
    }
    while (!safe.empty() && safe.back() == '-') safe.pop_back();
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict on
    // "literal" + std::string&&.
    std::string file = decimal_fixed(row, 4);
    if (!safe.empty()) file.append("-").append(safe);
    if (copy > 1) file.append("-").append(std::to_string(copy));
    file.append(extension);
    return file;
}

namespace {

// The extension of a device file's name: ".hex", ".bin" or ".srec", else 0.
size_t image_extension_size(const std::string& name) {
    for (const std::string_view e : {".hex", ".bin", ".srec"}) {
        if (name.size() > e.size() && name.ends_with(e)) return e.size();
    }
    return 0;
}

}  // namespace

std::string with_image_extension(const std::string& name, std::string_view extension) {
    return name.substr(0, name.size() - image_extension_size(name)).append(extension);
}

bool looks_like_image_file_name(const std::string& name) {
    const size_t extension = image_extension_size(name);
    if (extension == 0 || name.size() < 4 + extension) return false;
    size_t i = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
    const size_t end = name.size() - extension;
    if (i < 4 || i > end) return false;
    if (i == end) return true;
    if (name[i] != '-') return false;
    for (++i; i < end; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace statichex_tool
