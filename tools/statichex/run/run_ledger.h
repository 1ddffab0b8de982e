// SPDX-License-Identifier: MIT
// The records of a production run in its directory: manifest.csv (what each
// row's file is and whether it is there) and labels.csv (the setup code to
// print on each device's label). Both are written atomically and owner-only.
// Every value of manifest.csv is safe to open in a spreadsheet; labels.csv
// is the printer's file and holds every value exactly as the image does.
//
// The pair: every line of both files carries the same `record` value, the
// run's identifier and the number of the write within the run
// ("3f09c2a17b5e44d1.2"). A run writes labels.csv first and manifest.csv
// last, twice: at its start (no image listed) and at its end. A manifest and
// a labels.csv whose record values differ are not one write of one run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "statichex/common/text.h"
#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"

namespace statichex_tool {

constexpr char MANIFEST_NAME[] = "manifest.csv";
constexpr char LABELS_NAME[] = "labels.csv";
constexpr char MANIFEST_HEADER[] =
    "row,name,file,setup_id,uuid,sha256,status,reason,new_code,issued,key,record,format,base,span,"
    "fill,low,firmware_sha256";
// The records before the device files' form was recorded: every file the
// library's own Intel HEX image.
constexpr char MANIFEST_HEADER_V2[] =
    "row,name,file,setup_id,uuid,sha256,status,reason,new_code,issued,key,record";
constexpr char LABELS_HEADER[] = "row,name,setup_id,setup_code,record";
// The records of the tool's first version, without identity and record
// columns: still recognised as the tool's own.
constexpr char MANIFEST_HEADER_V1[] = "row,name,file,setup_id,uuid,sha256,status,reason";
constexpr char LABELS_HEADER_V1[] = "row,name,setup_id,setup_code";

enum class RowStatus : uint8_t { not_run, written, kept, failed };

// The status as the manifest writes it: "not-run", "written", "kept",
// "failed".
const char* row_status_text(RowStatus status);

// The status that row_status_text writes as text; false for any other text.
[[nodiscard]] bool parse_row_status(std::string_view text, RowStatus* status);

// Whether a row of that status has its image in the directory.
constexpr bool row_has_image(RowStatus status) {
    return status == RowStatus::written || status == RowStatus::kept;
}

// SHA-256 in lowercase hexadecimal, as sha256sum prints it, into *hex: the
// manifest's sha256 column, and the row keys. False, *hex empty, when the
// system's hash failed (run/sha256.h).
[[nodiscard]] bool sha256_hex(std::string_view data, std::string* hex);

// What a row or a check says when the system's hash failed.
constexpr char SHA256_FAILED[] = "the system's SHA-256 failed";

// A SHA-256 digest as bytes, and digest_hex its text form (sha256_hex's).
using Sha256 = std::array<uint8_t, 32>;
// SHA-256 of data into *digest; false when the system's hash failed.
[[nodiscard]] bool sha256_of(std::string_view data, Sha256* digest);
std::string digest_hex(const Sha256& digest);

// What the ledger records of one row. setup_code is the code on the device
// (read from its image when kept), used for labels.csv only.
struct LedgerRow {
    // 32 bits: a devices CSV is at most 64 MiB.
    uint32_t row = 0;
    uint32_t setup_code = 0;
    // How the row's file holds its static data, for verify DIR: the format
    // ("hex", "bin", "srec": a static text), the static data's base and span
    // length, the value of bytes no record defines, a bin file's first
    // address, and the SHA-256 of the firmware file merged into it (empty:
    // none; the same C string for every row, which the run keeps).
    uint32_t base = 0;
    uint32_t span = 0;
    uint32_t low = 0;
    RowStatus status = RowStatus::not_run;
    bool new_code = false;  // this run replaced a code that a label may show
    bool issued = false;    // a labels.csv of this directory has listed the row's code
    uint8_t fill = 0xFF;
    Sha256 sha256{};     // the image's, for written and kept rows
    InlineText<16> key;  // the row's identity (row_key), empty for a bad row
    // The row's name, its setup ID and its image's file name, in one block.
    std::string_view name() const { return texts.get(0); }
    std::string_view setup_id() const { return texts.get(1); }
    std::string_view file() const { return texts.get(2); }
    void set_name(std::string_view name) { texts.set(0, name); }
    void set_setup_id(std::string_view setup_id) { texts.set(1, setup_id); }
    void set_file(std::string_view file) { texts.set(2, file); }
    PackedTexts<3> texts;
    PackedText uuid;    // text form, or empty
    PackedText reason;  // why a row failed
    const char* format = "hex";
    const char* firmware_sha256 = "";
};

// One CSV field: a value that a spreadsheet would take for a formula (it
// begins with '=', '+', '-', '@', a tab or a carriage return) or that
// begins with the quote mark itself gets a leading "'"; a reader removes
// one leading "'" to get the value back. Then quoted (RFC 4180) where it
// holds a comma, a quote or a line end.
std::string csv_safe_field(std::string_view value);

// One CSV field as it stands, quoted (RFC 4180) where it holds a comma, a
// quote or a line end: labels.csv, which label software reads.
std::string csv_field(std::string_view value);

// The value of a field that csv_safe_field wrote (after CSV unquoting).
std::string csv_safe_value(std::string_view field);

std::string manifest_text(std::span<const LedgerRow> rows, const std::string& record);

// One line per written or kept row, its values as the image holds them (no
// spreadsheet guard). Holds setup codes: the caller wipes it.
std::string labels_text(std::span<const LedgerRow> rows, const std::string& record);

// The exact sizes of manifest_text and labels_text, found without building
// either text (labels_text_size without a code).
size_t manifest_text_size(std::span<const LedgerRow> rows, const std::string& record);
size_t labels_text_size(std::span<const LedgerRow> rows, const std::string& record);

// Bytes to hold back on disk at the start of a run, file by file, so that
// its final records still fit when the images fill the disk: each record
// with every row written, the manifest with a failure reason for up to
// failures rows, and a block each for file systems that allocate whole
// blocks.
struct LedgerRoom {
    size_t labels = 0;
    size_t manifest = 0;
};
LedgerRoom ledger_room(std::span<const LedgerRow> rows, size_t failures, size_t reason_size);

// A fresh run identifier: 16 hexadecimal digits from the secure random
// source (the process id and the clock where it fails).
std::string new_run_id();

// What write_ledger did, file by file.
struct LedgerWrite {
    bool labels = false;
    bool manifest = false;
    std::string labels_error;
    std::string manifest_error;
};

// Writes labels.csv, then manifest.csv, into dir. With manifest_needs_labels
// the manifest is not attempted when labels.csv failed (the start of a run:
// an earlier labels.csv must never stand beside a manifest that no longer
// lists its images). A file that fails stays the last complete one. With
// rooms (names in dir), each file is written into its room
// (os_write_from_room_at): the space held back for it is given up only as
// it is filled.
struct LedgerRooms {
    std::string labels;
    std::string manifest;
};
void write_ledger(const OsRunDirectory& dir, std::span<const LedgerRow> rows,
                  const std::string& record, bool manifest_needs_labels, LedgerWrite* result,
                  const LedgerRooms* rooms = nullptr);

// One line of a manifest as read back. Fields are the values (the "'" of
// csv_safe_field removed); those that most lines leave empty, or that are
// long, are PackedText: a rerun and verify DIR hold one per device.
struct RecordedRow {
    size_t line = 0;
    std::string row;
    std::string name;
    std::string file;
    std::string setup_id;
    PackedText uuid;
    PackedText sha256;
    std::optional<RowStatus> status;  // none: status_text is no status the tool writes
    std::string status_text;          // as written, for a message about it
    PackedText reason;
    bool new_code = false;
    bool issued = false;
    PackedText key;
    PackedText record;
    // The file's form (LedgerRow), as written; all empty in a manifest from
    // before they were recorded, whose files are the library's own images.
    PackedText format;
    PackedText base;
    PackedText span;
    PackedText fill;
    PackedText low;
    PackedText firmware_sha256;
};

enum class RecordRead {
    missing,     // no such file
    ok,          // the tool's own record, read
    foreign,     // a file of that name that the tool did not write
    not_own,     // not a regular file of the run's account with one link, closed to others
    unreadable,  // cannot be read, or breaks the CSV syntax
};

// Reads DIR/manifest.csv; *error names the file and the problem for every
// result but ok and missing.
[[nodiscard]] RecordRead read_manifest(const OsRunDirectory& dir, std::vector<RecordedRow>* rows,
                                       std::string* error);

// The earlier manifest as a rerun holds it beside its rows: of each line
// only what the run takes from it (its row, name, file, key and record, its
// status and issued mark), the texts one after another in one block, each
// line's a few offsets into it. A run holds one line per device, so a line
// is 20 bytes and its texts rather than a RecordedRow's 272 and the
// blocks of its fields.
class EarlierRecords {
   public:
    size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    std::string_view row(size_t i) const { return text(lines_[i], 0); }
    std::string_view name(size_t i) const { return text(lines_[i], 1); }
    std::string_view file(size_t i) const { return text(lines_[i], 2); }
    std::string_view key(size_t i) const { return text(lines_[i], 3); }
    std::string_view record(size_t i) const {
        const Line& l = lines_[i];
        return std::string_view(text_).substr(l.record_at, l.sizes[4]);
    }
    std::optional<RowStatus> status(size_t i) const {
        if (lines_[i].status == NO_STATUS) return std::nullopt;
        return static_cast<RowStatus>(lines_[i].status);
    }
    bool issued(size_t i) const { return lines_[i].issued; }

   private:
    friend RecordRead read_earlier_manifest(const OsRunDirectory& dir, EarlierRecords* records,
                                            std::string* error, bool names);
    static constexpr uint8_t NO_STATUS = 0xFF;
    // A line's row, name, file and key one after another in text_ from at,
    // its record at record_at (shared by the lines of one write), their
    // sizes: 32 bits reach, as a manifest is at most 256 MiB, and 16 bits
    // hold a field, as a manifest's line is at most 64 KiB.
    struct Line {
        uint32_t at = 0;
        uint32_t record_at = 0;
        std::array<uint16_t, 5> sizes{};
        uint8_t status = NO_STATUS;
        bool issued = false;
    };
    std::string_view text(const Line& l, size_t k) const {
        size_t at = l.at;
        for (size_t j = 0; j < k; ++j) at += l.sizes[j];
        return std::string_view(text_).substr(at, l.sizes[k]);
    }

    std::string text_;
    std::vector<Line> lines_;
};

// Reads DIR/manifest.csv as read_manifest does (the same results and
// errors), into the compact form a rerun holds; the lines' names only with
// names (a run looks names up only for rows whose name is not UTF-8), all
// empty otherwise.
[[nodiscard]] RecordRead read_earlier_manifest(const OsRunDirectory& dir, EarlierRecords* records,
                                               std::string* error, bool names);

// For each row, the index of the recorded entry that holds it, or NO_ENTRY:
// rows are matched by key (row_key), rows with one key in their order;
// entries without a key (a manifest of the first version, or a bad row,
// which had no key) by the file name that image_file_name gives the row, so
// that a bad row once fixed gets the name it would have had. Bad rows match
// nothing.
constexpr size_t NO_ENTRY = static_cast<size_t>(-1);
std::vector<size_t> match_recorded_rows(const std::vector<DeviceRow>& rows,
                                        const std::vector<RecordedRow>& recorded);
std::vector<size_t> match_recorded_rows(const std::vector<DeviceRow>& rows,
                                        const EarlierRecords& recorded);

// Whether DIR/labels.csv is missing, the tool's own, or not (its header only).
[[nodiscard]] RecordRead probe_labels(const OsRunDirectory& dir, std::string* error);

// One line of labels.csv as read back: the code is a secret.
struct RecordedLabel {
    size_t line = 0;
    uint32_t code = 0;
    std::string record;
};

// labels.csv, its lines by row number.
struct RecordedLabels {
    bool present = false;  // the file exists and is the tool's
    std::map<std::string, RecordedLabel> by_row;

    RecordedLabels() = default;
    RecordedLabels(const RecordedLabels&) = delete;
    RecordedLabels& operator=(const RecordedLabels&) = delete;
    ~RecordedLabels();  // wipes the codes
};

// Reads DIR/labels.csv into *labels; false, with *error naming the file and
// the problem, only when it exists and cannot be read or is not the tool's.
// Anything there but a regular file of the run's account with one link,
// closed to others, and each line that does not read (its width, its code,
// its row number, a second label for a row), is a problem added to
// *problems instead, naming the file and line.
[[nodiscard]] bool read_labels(const OsRunDirectory& dir, RecordedLabels* labels,
                               std::vector<std::string>* problems, std::string* error);

// dir and name joined with one separator: none added after a trailing '/'
// (or '\' where that separates), and '\' where the platform and dir use it.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace statichex_tool
