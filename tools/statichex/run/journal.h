// SPDX-License-Identifier: MIT
// The journal of a run directory (journal.csv): every setup code that a
// label of a device may show, appended and flushed before the labels.csv
// that shows it replaces the old one, never rewritten. It is the
// directory's memory of which code belongs to which device, across reruns,
// kills, edited CSVs and lost records; it holds setup codes, so it is a
// secret like labels.csv.
//
// The file is text, one entry a line, its first line JOURNAL_HEADER:
//
//     device,file,key,setup_id,setup_code,event,record,check
//
// device is the device's identity (device_identities below), file its
// image's name, key its row key (row_key), setup_id and setup_code
// (123-45-678) what its label shows, event one of
//     seeded    taken from the records of a directory from before the journal
//     issued    a labels.csv of the directory is about to show this code
//     new       a run announced this new code for a known device
//     finished  a run ended with every row written or kept (no device)
// record the run's identifier, and check the first 16 hexadecimal digits of
// the SHA-256 of the line up to and including the comma before it. Text
// fields are percent-encoded outside [A-Za-z0-9:._-], so that no field
// needs quoting and every line is one line. A device's entry is its last
// line; a line whose check fails is one that a killed run left unfinished,
// accepted only as the last line (and cut off by the next append).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "statichex/os/os.h"
#include "statichex/run/device_rows.h"

namespace statichex_tool {

constexpr char JOURNAL_NAME[] = "journal.csv";
constexpr char JOURNAL_HEADER[] = "device,file,key,setup_id,setup_code,event,record,check";

enum class JournalEvent { seeded, issued, new_code, finished };

// One line to append. Its text fields view strings that the caller keeps
// (the run's identities, ledger and rows) until the append returns: a run
// appends a line for nearly every row at once, and copies would double
// what it holds.
struct JournalLine {
    std::string_view device;
    std::string_view file;
    std::string_view key;
    std::string_view setup_id;
    uint32_t setup_code = 0;  // a secret: wiped by the caller
    JournalEvent event = JournalEvent::issued;
};

// The lines of one append, one at a time (append_journal).
using JournalLines = std::function<JournalLine(size_t)>;

enum class JournalRead {
    missing,     // no journal yet
    ok,          // read
    damaged,     // a line that is not an entry, before the last one
    unreadable,  // cannot be read, or not the run user's own file
};

// What the journal says of one device: its last entry. Its texts (device,
// file, key, setup ID, one after another) are in the journal's own text,
// reached through Journal::device_of and the like: a run holds one entry
// per device, so an entry is a few numbers rather than four strings.
struct JournaledDevice {
    uint32_t at = 0;  // where its texts begin in the journal's text
    uint32_t device_size = 0;
    uint32_t file_size = 0;
    uint32_t key_size = 0;
    uint32_t setup_id_size = 0;
    uint32_t setup_code = 0;  // its last code; a secret: wiped with the journal
    // Every code journaled for it, its last one included, each once in the
    // order first journaled (Journal::codes_of): the codes an earlier image
    // of the device may hold (a device flashed before its image was remade
    // or given a new code). Where they are among the journal's codes.
    uint32_t codes_at = 0;
    uint32_t codes_count = 0;
    // A new code was announced for it after the last finished run: its
    // label may still show the one before.
    bool pending = false;
};

class Journal;
[[nodiscard]] JournalRead read_journal(const OsRunDirectory& dir, Journal* journal,
                                       std::string* error);
[[nodiscard]] bool append_journal(const OsRunDirectory& dir, const std::vector<JournalLine>& lines,
                                  const std::string& record, Journal* journal, std::string* error);

// The journal as read, and where the next append goes. Its text holds the
// entries' texts: at most the journal file's 256 MiB and a line per row of
// each run since, within the 32 bits of an entry's offsets.
class Journal {
   public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();  // wipes the codes

    bool present = false;  // the file exists and was read
    size_t keep_size = 0;  // bytes of complete lines: the next append starts there
    bool torn = false;     // an unfinished last line was ignored

    // Every device's entry, in the order of their identities' bytes. The
    // entries and the texts they name stay where they are until the next
    // append.
    const std::vector<JournaledDevice>& devices() const { return devices_; }
    // The entry of the device of this identity, or nullptr.
    const JournaledDevice* find(std::string_view device) const;
    std::string_view device_of(const JournaledDevice& d) const {
        return std::string_view(text_).substr(d.at, d.device_size);
    }
    std::string_view file_of(const JournaledDevice& d) const {
        return std::string_view(text_).substr(d.at + d.device_size, d.file_size);
    }
    std::string_view key_of(const JournaledDevice& d) const {
        return std::string_view(text_).substr(d.at + d.device_size + d.file_size, d.key_size);
    }
    std::string_view setup_id_of(const JournaledDevice& d) const {
        return std::string_view(text_).substr(d.at + d.device_size + d.file_size + d.key_size,
                                              d.setup_id_size);
    }
    std::span<const uint32_t> codes_of(const JournaledDevice& d) const {
        return std::span<const uint32_t>(codes_).subspan(d.codes_at, d.codes_count);
    }
    // Whether a device's new code still waits for a finished run.
    bool has_pending() const;
    // Wipes and frees every entry, its texts and codes, keeping where the
    // next append goes and whether a new code waits for a finished run:
    // all that a run needs of the journal once its last codes are in it,
    // which then takes only a finished line.
    void forget_entries();

   private:
    friend JournalRead read_journal(const OsRunDirectory& dir, Journal* journal,
                                    std::string* error);
    friend bool append_journal(const OsRunDirectory& dir, size_t count, const JournalLines& lines,
                               const std::string& record, Journal* journal, std::string* error);

    // Points *entry at a copy of the four texts at the end of text_.
    void add_texts(std::string_view device, std::string_view file, std::string_view key,
                   std::string_view setup_id, JournaledDevice* entry);
    // Makes room for more entries, or codes, wiping the block that growing
    // frees.
    void reserve_wiping(size_t count);
    void reserve_codes_wiping(size_t count);
    // Makes code the last code of *entry and one of its codes (the list
    // moved to the end of codes_ when code is new to it); codes_ must have
    // room for the longer list.
    void take_code(JournaledDevice* entry, uint32_t code);
    // Sorts the entries by identity and keeps the last of each device (the
    // one whose texts came last), pending when any of its entries was and
    // with the codes of all of them; the codes are then held once each, in
    // a new block.
    void sort_and_merge();
    void wipe_entries();

    bool pending_forgotten_ = false;  // has_pending() when forget_entries() came
    std::string text_;
    std::vector<JournaledDevice> devices_;
    std::vector<uint32_t> codes_;  // secrets: wiped before any block of them is freed
};

// Reads DIR/journal.csv into *journal: only a regular file of the run's
// user with one link, narrowed to owner-only. *error names the file and
// the line for damaged and unreadable.
[[nodiscard]] JournalRead read_journal(const OsRunDirectory& dir, Journal* journal,
                                       std::string* error);

// Appends lines (creating the journal with its header when it is missing),
// flushes them, and the directory when the file is new, before returning;
// then enters them into *journal. record is the run's identifier. False,
// with *error, when any of that fails: nothing may then rely on the lines.
[[nodiscard]] bool append_journal(const OsRunDirectory& dir, const std::vector<JournalLine>& lines,
                                  const std::string& record, Journal* journal, std::string* error);
// The same for count lines that lines(k) gives one at a time, as often as
// it is asked and the same each time: a run's lines for nearly every row
// are not held at once. Each line's code is wiped once it is used.
[[nodiscard]] bool append_journal(const OsRunDirectory& dir, size_t count,
                                  const JournalLines& lines, const std::string& record,
                                  Journal* journal, std::string* error);

// The most bytes that one line of a device of this name, file and setup ID
// takes in the journal (its identity by name or by values, whichever is
// longer): what a run holds back on disk for the lines it appends at its
// end.
size_t journal_line_size_max(const std::string& name, std::string_view file,
                             std::string_view setup_id);

// Each row's identity as a device, "" for a bad row. A row is its name
// ("name:" and the name, ASCII letters folded to lower case, so that two
// names that one Windows file name would hold are one device) where the
// journal knows that name, or where no other row of the CSV has it; else
// its values ("values:" and row_key, then "." and its place among the rows
// with those values), as when the journal knows that identity. A name the
// journal knows goes to the one row of that name whose values it lists, or
// else to the first; the other rows of that name are known by values. A
// journaled identity is kept before a new one is made: an identity never
// flips when a later CSV adds or removes a row of the same name.
// The identities, one text each, held in one block with their starts: a
// run holds one for every row.
class DeviceIds {
   public:
    std::string_view operator[](size_t row) const {
        return std::string_view(text_).substr(starts_[row], starts_[row + 1] - starts_[row]);
    }
    size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
    // Frees them: none is asked for again.
    void clear() {
        std::string().swap(text_);
        std::vector<uint32_t>().swap(starts_);
    }

   private:
    friend DeviceIds device_identities(const std::vector<DeviceRow>& rows, const Journal& journal);
    std::string text_;
    // size() + 1 of them: 32 bits reach, as the CSV is at most 64 MiB and an
    // identity adds at most 45 bytes to a row's values.
    std::vector<uint32_t> starts_;
};
DeviceIds device_identities(const std::vector<DeviceRow>& rows, const Journal& journal);

// name with ASCII letters in lower case: how names and file names compare.
std::string folded(const std::string& name);

}  // namespace statichex_tool
