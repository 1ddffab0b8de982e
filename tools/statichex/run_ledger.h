// The records of a production run in its directory: manifest.csv (what each
// row's file is and whether it is there) and labels.csv (the setup code to
// print on each device's label). Both are written atomically and owner-only;
// every value in them is safe to open in a spreadsheet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

constexpr char MANIFEST_NAME[] = "manifest.csv";
constexpr char LABELS_NAME[] = "labels.csv";
constexpr char MANIFEST_HEADER[] = "row,name,file,setup_id,uuid,sha256,status,reason";
constexpr char LABELS_HEADER[] = "row,name,setup_id,setup_code";

enum class RowStatus { not_run, written, kept, failed };

const char* row_status_text(RowStatus status);

// What the ledger records of one row. setup_code is the code on the device
// (read from its image when kept), used for labels.csv only.
struct LedgerRow {
    size_t row = 0;
    std::string name;
    std::string file;
    std::string setup_id;
    std::string uuid;    // text form, or empty
    std::string sha256;  // lowercase hexadecimal, for written and kept rows
    RowStatus status = RowStatus::not_run;
    std::string reason;  // why a row failed
    uint32_t setup_code = 0;
};

// One CSV field: a value that a spreadsheet would take for a formula (it
// begins with '=', '+', '-', '@', a tab or a carriage return) or that
// begins with the quote mark itself gets a leading "'"; a reader removes
// one leading "'" to get the value back. Then quoted (RFC 4180) where it
// holds a comma, a quote or a line end.
std::string csv_safe_field(std::string_view value);

// The value of a field that csv_safe_field wrote (after CSV unquoting).
std::string csv_safe_value(std::string_view field);

std::string manifest_text(std::span<const LedgerRow> rows);

// One line per written or kept row. Holds setup codes: the caller wipes it.
std::string labels_text(std::span<const LedgerRow> rows);

// Bytes to hold back on disk at the start of a run, so that its final
// records still fit when the images fill the disk: the records with every
// row written, plus a failure reason for up to failures rows, plus a block
// per file for file systems that allocate whole blocks.
size_t ledger_room(std::span<const LedgerRow> rows, size_t failures, size_t reason_size);

// Writes labels.csv and manifest.csv into dir; false with the reasons when
// either could not be written (that file then stays the last complete one).
[[nodiscard]] bool write_ledger(const std::string& dir, std::span<const LedgerRow> rows,
                                std::string* error);
