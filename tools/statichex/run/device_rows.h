// SPDX-License-Identifier: MIT
// The devices CSV of a production run, read and checked row by row.
//
// Header names are matched in any case and with surrounding blanks; the
// columns are base, setup_id (required), setup_code, uuid, payload, name.
// A column the caller asked to ignore is skipped; any other unknown column
// is refused, and a header of one field that holds another separator is
// refused by naming it. A header cell that is empty names no column: a row
// with a value under it is refused. A row whose setup_code is empty, or
// every row when the column is absent, gets a generated code later
// (code_given false). Empty lines and rows of empty fields at the end of the
// file are ignored; one between rows is an error. A file without a row
// after its header is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "statichex/common/text.h"
#include "statichex/image/request_values.h"

namespace statichex_tool {

// A cell's line and column in the CSV, for "FILE:LINE:COLUMN" in a message.
// 32 bits hold both: a devices CSV is at most 64 MiB. Kept as numbers, not
// as text, because every row holds two of them.
struct CsvCellAt {
    uint32_t line = 0;
    uint32_t column = 0;
};

struct DeviceRow {
    // 32 bits hold both: a devices CSV is at most 64 MiB.
    uint32_t row = 0;   // 1 for the first row after the header
    uint32_t line = 0;  // where the row begins in the CSV
    uint32_t base = 0;
    uint32_t setup_code = 0;  // meaningful when code_given; a secret, wiped with the row
    bool code_given = false;  // false: the run draws a code
    bool valid = false;
    bool name_not_utf8 =
        false;  // valid only if earlier records hold the name (check_recorded_names)
    std::optional<std::array<uint8_t, 16>> uuid;  // in text order
    CsvCellAt where;                              // the first problem's cell
    CsvCellAt code_at;                            // a given setup code's cell
    PackedText reason;                            // the problem, never a setup code
    // The name, the setup ID and the payload's bytes, in one block: a run
    // holds a row for every device.
    PackedTexts<3> texts;

    std::string_view name() const { return texts.get(0); }
    std::string_view setup_id() const { return texts.get(1); }
    std::span<const uint8_t> payload() const {
        const std::string_view bytes = texts.get(2);
        return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    }
    // The row's values as a request (its setup code the given one, or 0):
    // a copy, which wipes its code when it goes.
    ImageRequest request() const;
    // Takes r's values (base, code, setup ID, UUID, payload).
    void set_request(const ImageRequest& r);
    void set_name(std::string_view name) { texts.set(0, name); }

    DeviceRow() = default;
    DeviceRow(const DeviceRow&) = default;
    DeviceRow(DeviceRow&&) noexcept = default;
    DeviceRow& operator=(const DeviceRow&) = default;
    DeviceRow& operator=(DeviceRow&&) noexcept = default;
    ~DeviceRow();
};

struct DeviceRowsOptions {
    std::string path;                          // the CSV; "-" is standard input
    std::vector<std::string> ignored_columns;  // header names to skip
    bool allow_duplicate_codes = false;        // rows may share a given setup code
    char separator = ',';                      // between fields: ',', ';', a tab...
    // A name that is not UTF-8 keeps its row valid, marked name_not_utf8,
    // for check_recorded_names to decide (a rerun of a run that took it);
    // otherwise such a row is bad.
    bool names_may_be_recorded = false;
};

// What reading the CSV found, for the subcommand (batch, verify) to report
// through its Reporter: the warnings about cells ("FILE:LINE:COLUMN:
// warning: ...", notes) and the problems ("FILE:LINE:COLUMN: reason",
// errors), each in the file's order, none showing a setup code. Reported
// warnings first: each comes from a row as it is read, while a problem
// either ends the reading before any row or is a bad row's, known once
// every row is read (a UUID or code that a later row repeats).
struct DeviceRowsFindings {
    std::vector<std::string> warnings;
    std::vector<std::string> problems;
};

// Reads the CSV into *rows and fills *found with every problem and warning.
// Returns false when the file as a whole cannot be used (unreadable, a
// syntax error, a bad header, no rows; its one problem in found->problems);
// bad rows are returned with valid false, counted in *bad, each with its
// problem.
[[nodiscard]] bool read_device_rows(const DeviceRowsOptions& options, std::vector<DeviceRow>* rows,
                                    size_t* bad, DeviceRowsFindings* found);

// Refuses the rows marked name_not_utf8 whose name no earlier record holds,
// each with a problem appended to *problems in read_device_rows's form (csv
// naming the file); returns how many. A name that a run's records already
// hold (the tool took such names before it refused them) stays, so that
// the run can be resumed.
size_t check_recorded_names(std::vector<DeviceRow>* rows, const std::set<std::string>& recorded,
                            const std::string& csv, std::vector<std::string>* problems);

// A row's identity across reruns: 16 hexadecimal digits of the SHA-256 of
// its values other than the setup code (base, setup ID, UUID, payload,
// name), so that inserting, removing or reordering rows leaves it alone.
// The code is left out because the key is stored in the clear: a given code
// stays checked against the image instead. Rows with identical values have
// one key and are told apart by their order among themselves.
std::string row_key(const DeviceRow& row);

// The file name of a row's image: its number (at least four digits), then
// the name reduced to letters, digits, '_' and single '-', at most 40
// characters, then the extension of the run's format (".hex", ".bin",
// ".srec"). A copy, the n-th (n >= 2), puts "-n" before the extension.
std::string image_file_name(size_t row, const std::string& name, unsigned copy = 1,
                            std::string_view extension = ".hex");

// name with its extension (".hex", ".bin" or ".srec") replaced by extension:
// a device keeps its file's name across runs in other formats.
std::string with_image_extension(const std::string& name, std::string_view extension);

// Whether a file name has the form image_file_name gives, in any format.
bool looks_like_image_file_name(const std::string& name);

}  // namespace statichex_tool
