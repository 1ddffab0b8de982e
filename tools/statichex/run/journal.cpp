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
    std::string file;
    std::string key;
    std::string setup_id;
    uint32_t setup_code = 0;
    ~ParsedLine() { secure_wipe(&setup_code, sizeof setup_code); }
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
    const bool code_ok = parse_setup_code_text(code, &p->setup_code, &why);
    wipe_string(&code);
    return code_ok && decoded(fields[0], &p->device) && !p->device.empty() &&
           decoded(fields[1], &p->file) && decoded(fields[2], &p->key) &&
           decoded(fields[3], &p->setup_id);
}

}  // namespace

Journal::~Journal() { wipe_entries(); }

void Journal::wipe_entries() {
    for (JournaledDevice& d : devices_) secure_wipe(&d.setup_code, sizeof d.setup_code);
    secure_wipe(codes_.data(), codes_.size() * sizeof(uint32_t));
}

const JournaledDevice* Journal::find(std::string_view device) const {
    const auto at = std::lower_bound(
        devices_.begin(), devices_.end(), device,
        [this](const JournaledDevice& d, std::string_view id) { return device_of(d) < id; });
    return at != devices_.end() && device_of(*at) == device ? &*at : nullptr;
}

void Journal::forget_entries() {
    pending_forgotten_ = has_pending();
    wipe_entries();
    std::vector<JournaledDevice>().swap(devices_);
    std::vector<uint32_t>().swap(codes_);
    std::string().swap(text_);
}

bool Journal::has_pending() const {
    if (pending_forgotten_) return true;
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const JournaledDevice& d) { return d.pending; });
}

void Journal::add_texts(std::string_view device, std::string_view file, std::string_view key,
                        std::string_view setup_id, JournaledDevice* entry) {
    entry->at = static_cast<uint32_t>(text_.size());
    entry->device_size = static_cast<uint32_t>(device.size());
    entry->file_size = static_cast<uint32_t>(file.size());
    entry->key_size = static_cast<uint32_t>(key.size());
    entry->setup_id_size = static_cast<uint32_t>(setup_id.size());
    text_.append(device).append(file).append(key).append(setup_id);
}

void Journal::reserve_wiping(size_t count) {
    if (count <= devices_.capacity()) return;
    std::vector<JournaledDevice> bigger;
    bigger.reserve(count);
    bigger.assign(devices_.begin(), devices_.end());
    for (JournaledDevice& d : devices_) secure_wipe(&d.setup_code, sizeof d.setup_code);
    devices_.swap(bigger);
}

void Journal::reserve_codes_wiping(size_t count) {
    if (count <= codes_.capacity()) return;
    std::vector<uint32_t> bigger;
    bigger.reserve(std::max(count, 2 * codes_.capacity()));
    bigger.assign(codes_.begin(), codes_.end());
    secure_wipe(codes_.data(), codes_.size() * sizeof(uint32_t));
    codes_.swap(bigger);
}

void Journal::take_code(JournaledDevice* entry, uint32_t code) {
    entry->setup_code = code;
    const std::span<const uint32_t> known = codes_of(*entry);
    if (std::find(known.begin(), known.end(), code) != known.end()) return;
    // The list moves to the end, within the room reserved (its old place
    // holds the same codes, and goes with the block, wiped).
    const size_t at = codes_.size();
    for (uint32_t k = 0; k < entry->codes_count; ++k) codes_.push_back(codes_[entry->codes_at + k]);
    codes_.push_back(code);
    entry->codes_at = static_cast<uint32_t>(at);
    entry->codes_count += 1;
}

void Journal::sort_and_merge() {
    // Texts are only ever appended, so among one device's entries the last
    // one made has the greatest offset. std::sort works in place: no block
    // holding codes is freed behind the wipe.
    std::sort(devices_.begin(), devices_.end(),
              [this](const JournaledDevice& a, const JournaledDevice& b) {
                  const std::string_view da = device_of(a);
                  const std::string_view db = device_of(b);
                  return da != db ? da < db : a.at < b.at;
              });
    // The codes of each device's entries, in their order, into a new block
    // (the old one is read until the end, then wiped).
    std::vector<uint32_t> codes;
    codes.reserve(codes_.size());
    size_t kept = 0;
    for (size_t i = 0; i < devices_.size(); ++i) {
        const JournaledDevice d = devices_[i];
        const std::span<const uint32_t> own(codes_.data() + d.codes_at, d.codes_count);
        if (kept > 0 && device_of(devices_[kept - 1]) == device_of(d)) {
            JournaledDevice& last = devices_[kept - 1];
            const std::span<const uint32_t> have(codes.data() + last.codes_at, last.codes_count);
            for (const uint32_t code : own) {
                if (std::find(have.begin(), have.end(), code) == have.end()) {
                    codes.push_back(code);  // the list is the last one in the block
                    last.codes_count += 1;
                }
            }
            const bool pending = last.pending || d.pending;
            last.at = d.at;
            last.device_size = d.device_size;
            last.file_size = d.file_size;
            last.key_size = d.key_size;
            last.setup_id_size = d.setup_id_size;
            last.setup_code = d.setup_code;
            last.pending = pending;
        } else {
            JournaledDevice& next = devices_[kept++];
            next = d;
            next.codes_at = static_cast<uint32_t>(codes.size());
            next.codes_count = 0;
            for (const uint32_t code : own) {
                if (std::find(codes.begin() + next.codes_at, codes.end(), code) == codes.end()) {
                    codes.push_back(code);
                    next.codes_count += 1;
                }
            }
        }
    }
    for (size_t i = kept; i < devices_.size(); ++i) {
        secure_wipe(&devices_[i].setup_code, sizeof devices_[i].setup_code);
    }
    devices_.resize(kept);
    secure_wipe(codes_.data(), codes_.size() * sizeof(uint32_t));
    codes_.swap(codes);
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
    // Every entry line becomes an entry, its pending mark meaning "a new
    // code" until the last finished line is known; sort_and_merge then keeps
    // each device's last. Reserved for every line at once, so that no block
    // of codes is freed by growing.
    const auto lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    journal->reserve_wiping(lines);
    journal->reserve_codes_wiping(lines);
    size_t finished_at = 0;  // text_'s size at the last finished line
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
            journal->wipe_entries();
            journal->devices_.clear();
            journal->codes_.clear();
            journal->text_.clear();
            *error = concat(composed(source_place(path, number)),
                            ": not a journal entry (damaged); every code a label may show is in "
                            "this file: restore it from a backup");
            return JournalRead::damaged;
        }
        if (p.event == JournalEvent::finished) {
            finished_at = journal->text_.size();
        } else {
            JournaledDevice d;
            journal->add_texts(p.device, p.file, p.key, p.setup_id, &d);
            d.codes_at = static_cast<uint32_t>(journal->codes_.size());
            journal->take_code(&d, p.setup_code);
            d.pending = p.event == JournalEvent::new_code;
            journal->devices_.push_back(d);
            secure_wipe(&d.setup_code, sizeof d.setup_code);
        }
        at = end + 1;
        journal->keep_size = at;
    }
    for (JournaledDevice& d : journal->devices_) d.pending = d.pending && d.at >= finished_at;
    journal->sort_and_merge();
    // Only the last entry's texts of each device are kept, in one block.
    std::string kept;
    size_t kept_size = 0;
    for (const JournaledDevice& d : journal->devices_) {
        kept_size += d.device_size + d.file_size + d.key_size + d.setup_id_size;
    }
    kept.reserve(kept_size);
    for (JournaledDevice& d : journal->devices_) {
        const size_t size = d.device_size + d.file_size + d.key_size + d.setup_id_size;
        const size_t from = d.at;
        d.at = static_cast<uint32_t>(kept.size());
        kept.append(journal->text_, from, size);
    }
    journal->text_.swap(kept);
    return JournalRead::ok;
}

bool append_journal(const OsRunDirectory& dir, const std::vector<JournalLine>& lines,
                    const std::string& record, Journal* journal, std::string* error) {
    return append_journal(
        dir, lines.size(), [&lines](size_t k) { return lines[k]; }, record, journal, error);
}

bool append_journal(const OsRunDirectory& dir, size_t count, const JournalLines& lines,
                    const std::string& record, Journal* journal, std::string* error) {
    if (count == 0) return true;
    // Each line as it is needed, its code wiped once it is used.
    const auto each = [&](auto use) {
        for (size_t k = 0; k < count; ++k) {
            JournalLine l = lines(k);
            use(static_cast<const JournalLine&>(l));
            secure_wipe(&l.setup_code, sizeof l.setup_code);
        }
    };
    std::string text;
    const WipeOnExit wipe(&text);
    // Sized once, to the bytes the lines take (a code is 123-45-678), so
    // that no copy of the codes is left by growing and nothing is held
    // beyond the text.
    const size_t record_size = encoded(record).size();
    size_t size = sizeof JOURNAL_HEADER;
    each([&](const JournalLine& l) {
        size += l.event == JournalEvent::finished
                    ? 5
                    : encoded(l.device).size() + encoded(l.file).size() + encoded(l.key).size() +
                          encoded(l.setup_id).size() + 10 + 5;
        size += std::string_view(EVENT_TEXT[static_cast<size_t>(l.event)]).size() + record_size +
                CHECK_DIGITS + 3;
    });
    text.reserve(size);
    if (journal->keep_size == 0) text.append(JOURNAL_HEADER).push_back('\n');
    each([&](const JournalLine& l) {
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
    });
    bool created = false;
    if (!os_append_own_at(dir, JOURNAL_NAME, journal->keep_size, text, &created, error) &&
        !os_reason(error))
        return false;
    // A journal made here is reached only through its directory's entry.
    if (created && !os_sync(dir, error)) return os_reason(error);
    journal->present = true;
    journal->torn = false;
    journal->keep_size += text.size();
    wipe_string(&text);
    std::string().swap(text);  // not held beside the entries it becomes
    // A known device's entry is updated where it is; a new device's is
    // added after the sorted ones, and sort_and_merge puts it in place.
    // The entries and their texts are sized once for the lines.
    const size_t sorted = journal->devices_.size();
    size_t added = 0;
    size_t texts = 0;
    each([&](const JournalLine& l) {
        if (l.event == JournalEvent::finished) return;
        added += journal->find(l.device) == nullptr ? 1 : 0;
        texts += l.device.size() + l.file.size() + l.key.size() + l.setup_id.size();
    });
    journal->reserve_wiping(sorted + added);
    journal->text_.reserve(journal->text_.size() + texts);
    each([&](const JournalLine& l) {
        if (l.event == JournalEvent::finished) {
            journal->pending_forgotten_ = false;
            for (JournaledDevice& d : journal->devices_) d.pending = false;
            return;
        }
        const auto end = journal->devices_.begin() + static_cast<std::ptrdiff_t>(sorted);
        const auto at = std::lower_bound(journal->devices_.begin(), end, l.device,
                                         [journal](const JournaledDevice& d, std::string_view id) {
                                             return journal->device_of(d) < id;
                                         });
        const bool known = at != end && journal->device_of(*at) == l.device;
        JournaledDevice fresh;
        fresh.codes_at = static_cast<uint32_t>(journal->codes_.size());
        JournaledDevice& d = known ? *at : fresh;
        journal->add_texts(l.device, l.file, l.key, l.setup_id, &d);
        journal->reserve_codes_wiping(journal->codes_.size() + d.codes_count + 1);
        journal->take_code(&d, l.setup_code);
        if (l.event == JournalEvent::new_code) d.pending = true;
        if (!known) {
            journal->devices_.push_back(d);
            secure_wipe(&fresh.setup_code, sizeof fresh.setup_code);
        }
    });
    if (journal->devices_.size() > sorted) journal->sort_and_merge();
    return true;
}

size_t journal_line_size_max(const std::string& name, std::string_view file,
                             std::string_view setup_id) {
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

namespace {

// name's bytes against other's with ASCII letters folded (folded()), without
// making either: how rows are grouped by name.
int compare_folded(std::string_view name, std::string_view other) {
    const auto fold = [](char c) {
        return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    };
    for (size_t i = 0; i < name.size() && i < other.size(); ++i) {
        if (fold(name[i]) != fold(other[i])) return fold(name[i]) < fold(other[i]) ? -1 : 1;
    }
    return name.size() == other.size() ? 0 : (name.size() < other.size() ? -1 : 1);
}

}  // namespace

DeviceIds device_identities(const std::vector<DeviceRow>& rows, const Journal& journal) {
    // Each row's identity is decided first as a kind (by name, by values
    // with its place among rows of one key) and written out at the end, so
    // that what is held per row while deciding is a few numbers: indices
    // sorted by name and by key take the place of maps.
    enum class Kind : uint8_t { none, by_name, by_values };
    const size_t n = rows.size();
    std::vector<Kind> kind(n, Kind::none);
    std::vector<uint32_t> place(n, 0);       // by_values: the place among rows of its key
    std::vector<uint8_t> name_unique(n, 0);  // no other valid row has its folded name
    std::vector<InlineText<16>> keys(n);
    {
        std::vector<uint32_t> named;
        for (size_t i = 0; i < n; ++i) {
            if (!rows[i].valid) continue;
            keys[i] = row_key(rows[i]);
            if (!rows[i].name().empty()) named.push_back(static_cast<uint32_t>(i));
        }
        std::sort(named.begin(), named.end(), [&](uint32_t a, uint32_t b) {
            const int c = compare_folded(rows[a].name(), rows[b].name());
            return c != 0 ? c < 0 : a < b;
        });
        for (size_t g = 0; g < named.size();) {
            size_t end = g + 1;
            while (end < named.size() &&
                   compare_folded(rows[named[g]].name(), rows[named[end]].name()) == 0)
                ++end;
            if (end - g == 1) name_unique[named[g]] = 1;
            // A name the journal knows goes to the row of that name whose
            // values it lists, else to the first.
            if (const JournaledDevice* known =
                    journal.find("name:" + folded(std::string(rows[named[g]].name())))) {
                size_t pick = named[g];
                for (size_t k = g; k < end; ++k) {
                    if (keys[named[k]] == journal.key_of(*known)) {
                        pick = named[k];
                        break;
                    }
                }
                kind[pick] = Kind::by_name;
            }
            g = end;
        }
    }
    {
        // The rows still without an identity, by key and then row: a row's
        // place is one more than the rows before it with its key.
        std::vector<uint32_t> rest;
        for (size_t i = 0; i < n; ++i) {
            if (rows[i].valid && kind[i] == Kind::none) rest.push_back(static_cast<uint32_t>(i));
        }
        std::sort(rest.begin(), rest.end(), [&](uint32_t a, uint32_t b) {
            const std::string_view ka = keys[a];
            const std::string_view kb = keys[b];
            return ka != kb ? ka < kb : a < b;
        });
        for (size_t k = 0; k < rest.size(); ++k) {
            const bool same = k > 0 && keys[rest[k]].view() == keys[rest[k - 1]].view();
            place[rest[k]] = same ? place[rest[k - 1]] + 1 : 1;
        }
    }
    const auto by_values = [&](size_t i) {
        return concat("values:", composed(std::string(keys[i].view())), ".", place[i]);
    };
    for (size_t i = 0; i < n; ++i) {
        if (!rows[i].valid || kind[i] != Kind::none) continue;
        kind[i] = journal.find(by_values(i)) != nullptr || rows[i].name().empty() || !name_unique[i]
                      ? Kind::by_values
                      : Kind::by_name;
    }
    const auto id = [&](size_t i) {
        switch (kind[i]) {
            case Kind::by_name:
                return "name:" + folded(std::string(rows[i].name()));
            case Kind::by_values:
                return by_values(i);
            case Kind::none:
                break;
        }
        return std::string();
    };
    DeviceIds ids;
    ids.starts_.reserve(n + 1);
    size_t size = 0;
    for (size_t i = 0; i < n; ++i) size += id(i).size();
    ids.text_.reserve(size);
    for (size_t i = 0; i < n; ++i) {
        ids.starts_.push_back(static_cast<uint32_t>(ids.text_.size()));
        ids.text_.append(id(i));
    }
    ids.starts_.push_back(static_cast<uint32_t>(ids.text_.size()));
    return ids;
}

}  // namespace statichex_tool
