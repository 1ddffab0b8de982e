// SPDX-License-Identifier: MIT
#include "statichex/run/journal.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/setup_code.h"
#include "statichex/common/text.h"
#include "statichex/os/os.h"
#include "statichex/run/run_ledger.h"

namespace statichex_tool {

namespace {

constexpr size_t JOURNAL_MAX_SIZE = 256u << 20;
constexpr size_t JOURNAL_FIELDS = 8;
constexpr size_t CHECK_DIGITS = 16;

constexpr std::array<const char*, 4> EVENT_TEXT = {"seeded", "issued", "new", "finished"};
static_assert(EVENT_TEXT.size() == static_cast<size_t>(JournalEvent::finished) + 1);

bool plain_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '.' || c == '_' || c == '-';
}

std::string encoded(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (plain_byte(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.append(hex_fixed(c, 2));
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool decoded(std::string_view text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (!plain_byte(static_cast<unsigned char>(text[i]))) return false;
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i += 2;
    }
    return true;
}

// Without the system's hash the check is empty, which no entry read back
// accepts, and the run ends as the machine's failure (sha256_failed_once).
std::string line_check(std::string_view text_before_check) {
    std::string check;
    (void)sha256_hex(text_before_check, &check);
    return check.substr(0, std::min<size_t>(check.size(), CHECK_DIGITS));
}

// One entry as read back.
struct ParsedLine {
    JournalEvent event = JournalEvent::issued;
    std::string device;
    JournaledDevice entry;
    ~ParsedLine() { secure_wipe(&entry.setup_code, sizeof entry.setup_code); }
};

// Parses one line without its line end; false when it is not an entry.
bool parse_line(std::string_view line, ParsedLine* p) {
    const size_t last_comma = line.rfind(',');
    if (last_comma == std::string_view::npos ||
        line.substr(last_comma + 1) != line_check(line.substr(0, last_comma + 1))) {
        return false;
    }
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t comma = line.find(',', start);
        fields.push_back(
            line.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (fields.size() != JOURNAL_FIELDS) return false;
    bool known = false;
    for (size_t e = 0; e < EVENT_TEXT.size(); ++e) {
        if (fields[5] == EVENT_TEXT[e]) {
            p->event = static_cast<JournalEvent>(e);
            known = true;
        }
    }
    if (!known) return false;
    if (p->event == JournalEvent::finished) return true;
    std::string code(fields[4]);
    std::string why;
    const bool code_ok = parse_setup_code_text(code, &p->entry.setup_code, &why);
    wipe_string(&code);
    return code_ok && decoded(fields[0], &p->device) && !p->device.empty() &&
           decoded(fields[1], &p->entry.file) && decoded(fields[2], &p->entry.key) &&
           decoded(fields[3], &p->entry.setup_id);
}

}  // namespace

namespace {

void wipe_codes(JournaledDevice* entry) {
    secure_wipe(&entry->setup_code, sizeof entry->setup_code);
    secure_wipe(entry->codes.data(), entry->codes.size() * sizeof(uint32_t));
}

// The device's entry now says code: its last code, and one of its codes.
void take_code(JournaledDevice* d, uint32_t code) {
    d->setup_code = code;
    if (std::find(d->codes.begin(), d->codes.end(), code) != d->codes.end()) return;
    if (d->codes.size() == d->codes.capacity()) {
        // Grown by hand so that the old block is wiped before it goes.
        std::vector<uint32_t> grown;
        grown.reserve(d->codes.empty() ? 2 : 2 * d->codes.size());
        grown.assign(d->codes.begin(), d->codes.end());
        secure_wipe(d->codes.data(), d->codes.size() * sizeof(uint32_t));
        d->codes.swap(grown);
    }
    d->codes.push_back(code);
}

}  // namespace

Journal::~Journal() {
    for (auto& [device, entry] : devices) wipe_codes(&entry);
}

bool Journal::has_file(const std::string& file) const {
    const std::string f = folded(file);
    for (const auto& [device, entry] : devices) {
        if (folded(entry.file) == f) return true;
    }
    return false;
}

JournalRead read_journal(const OsRunDirectory& dir, Journal* journal, std::string* error) {
    const std::string path = join_path(dir.path, JOURNAL_NAME);
    std::string text;
    const WipeOnExit wipe(&text);
    std::string why;
    switch (os_read_own_at(dir, JOURNAL_NAME, JOURNAL_MAX_SIZE, &text, &why)) {
        case OsOwnFile::missing:
            return JournalRead::missing;
        case OsOwnFile::ok:
            break;
        case OsOwnFile::not_own:
        case OsOwnFile::unreadable:
        case OsOwnFile::in_use:
            *error = concat(redacted(path), ": ", redacted(why));
            return JournalRead::unreadable;
    }
    journal->present = true;
    const std::string header = std::string(JOURNAL_HEADER) + "\n";
    if (text.size() < header.size() && header.starts_with(text)) {
        // Cut short while it was being created: no entry was ever in it.
        journal->torn = !text.empty();
        return JournalRead::ok;
    }
    if (!text.starts_with(header)) {
        *error =
            concat(redacted(path), ":1: not a journal that statichex wrote (its header is not \"",
                   JOURNAL_HEADER, "\")");
        return JournalRead::damaged;
    }
    std::map<std::string, size_t> last_new;
    size_t last_finished = 0;
    size_t number = 1;
    size_t at = header.size();
    journal->keep_size = at;
    while (at < text.size()) {
        ++number;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            journal->torn = true;  // a killed run's last line
            break;
        }
        ParsedLine p;
        if (!parse_line(std::string_view(text).substr(at, end - at), &p)) {
            for (auto& [device, entry] : journal->devices) wipe_codes(&entry);
            journal->devices.clear();
            *error = concat(composed(source_place(path, number)),
                            ": not a journal entry (damaged); every code a label may show is in "
                            "this file: restore it from a backup");
            return JournalRead::damaged;
        }
        if (p.event == JournalEvent::finished) {
            last_finished = number;
        } else {
            if (p.event == JournalEvent::new_code) last_new[p.device] = number;
            JournaledDevice& d = journal->devices[p.device];
            d.file = p.entry.file;
            d.key = p.entry.key;
            d.setup_id = p.entry.setup_id;
            take_code(&d, p.entry.setup_code);
        }
        at = end + 1;
        journal->keep_size = at;
    }
    for (const auto& [device, line] : last_new) {
        if (line > last_finished) journal->devices[device].pending = true;
    }
    return JournalRead::ok;
}

bool append_journal(const OsRunDirectory& dir, const std::vector<JournalLine>& lines,
                    const std::string& record, Journal* journal, std::string* error) {
    if (lines.empty()) return true;
    std::string text;
    const WipeOnExit wipe(&text);
    // Sized once, to the bytes the lines take (a code is 123-45-678), so
    // that no copy of the codes is left by growing and nothing is held
    // beyond the text.
    const size_t record_size = encoded(record).size();
    size_t size = sizeof JOURNAL_HEADER;
    for (const JournalLine& l : lines) {
        size += l.event == JournalEvent::finished
                    ? 5
                    : encoded(l.device).size() + encoded(l.file).size() + encoded(l.key).size() +
                          encoded(l.setup_id).size() + 10 + 5;
        size += std::string_view(EVENT_TEXT[static_cast<size_t>(l.event)]).size() + record_size +
                CHECK_DIGITS + 3;
    }
    text.reserve(size);
    if (journal->keep_size == 0) text.append(JOURNAL_HEADER).push_back('\n');
    for (const JournalLine& l : lines) {
        const size_t start = text.size();
        if (l.event != JournalEvent::finished) {
            std::string code = format_setup_code(l.setup_code);
            text.append(encoded(l.device)).push_back(',');
            text.append(encoded(l.file)).push_back(',');
            text.append(encoded(l.key)).push_back(',');
            text.append(encoded(l.setup_id)).push_back(',');
            text.append(code).push_back(',');
            wipe_string(&code);
        } else {
            text.append(",,,,,");
        }
        text.append(EVENT_TEXT[static_cast<size_t>(l.event)]).push_back(',');
        text.append(encoded(record)).push_back(',');
        const std::string check = line_check(std::string_view(text).substr(start));
        text.append(check).push_back('\n');
    }
    bool created = false;
    if (!os_append_own_at(dir, JOURNAL_NAME, journal->keep_size, text, &created, error) &&
        !os_reason(error))
        return false;
    // A journal made here is reached only through its directory's entry.
    if (created && !os_sync(dir, error)) return os_reason(error);
    journal->present = true;
    journal->torn = false;
    journal->keep_size += text.size();
    for (const JournalLine& l : lines) {
        if (l.event == JournalEvent::finished) {
            for (auto& [device, entry] : journal->devices) entry.pending = false;
            continue;
        }
        JournaledDevice& d = journal->devices[std::string(l.device)];
        d.file = l.file;
        d.key = l.key;
        d.setup_id = l.setup_id;
        take_code(&d, l.setup_code);
        if (l.event == JournalEvent::new_code) d.pending = true;
    }
    return true;
}

size_t journal_line_size_max(const std::string& name, const std::string& file,
                             const std::string& setup_id) {
    // "values:" KEY "." and up to 20 digits, or "name:" and the name.
    const size_t device = std::max<size_t>(7 + 16 + 1 + 20, 5 + encoded(folded(name)).size());
    constexpr size_t fixed = 16 /* key */ + 10 /* code */ + 8 /* event */ + 40 /* record */ +
                             CHECK_DIGITS + 7 /* commas */ + 1 /* line end */;
    return device + encoded(file).size() + encoded(setup_id).size() + fixed;
}

std::string folded(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::vector<std::string> device_identities(const std::vector<DeviceRow>& rows,
                                           const Journal& journal) {
    std::vector<std::string> ids(rows.size());
    std::vector<std::string> keys(rows.size());
    std::map<std::string, std::vector<size_t>> by_name;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid) continue;
        keys[i] = row_key(rows[i]);
        if (!rows[i].name.empty()) by_name[folded(rows[i].name)].push_back(i);
    }
    for (const auto& [name, list] : by_name) {
        const auto known = journal.devices.find("name:" + name);
        if (known == journal.devices.end()) continue;
        size_t pick = list.front();
        for (const size_t i : list) {
            if (keys[i] == known->second.key) {
                pick = i;
                break;
            }
        }
        ids[pick] = known->first;
    }
    std::map<std::string, unsigned> seen;  // rows known by values, per key
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].valid || !ids[i].empty()) continue;
        const std::string by_values = concat("values:", composed(keys[i]), ".", ++seen[keys[i]]);
        const std::string name = folded(rows[i].name);
        if (journal.devices.count(by_values) != 0 || name.empty() || by_name[name].size() != 1) {
            ids[i] = by_values;
        } else {
            ids[i] = "name:" + name;
        }
    }
    return ids;
}

}  // namespace statichex_tool
