// SPDX-License-Identifier: MIT
#include "statichex/image/hex_reader.h"

#include <algorithm>

#include "statichex/common/report.h"
#include "statichex/common/text.h"

namespace statichex_tool {

namespace {

// byte count, 2 address bytes, type, checksum
constexpr size_t RECORD_OVERHEAD = 5;

// Inserts data at address unless it overlaps a run. Touching runs are left
// apart here and merged once at the end (coalesce), so that records in any
// order cost O(n log n) rather than a copy of the growing run each.
// Addresses are 64-bit here so that a run ending at 2^32 needs no wrap.
bool insert_run(HexMemory* memory, uint32_t address, std::span<const uint8_t> data,
                uint64_t* overlap) {
    // A record without data writes no byte; an empty run would later pass
    // for an overlap with a record at the same address.
    if (data.empty()) return true;
    auto& runs = memory->runs;
    const uint64_t end = uint64_t{address} + data.size();
    auto next = runs.lower_bound(address);
    if (next != runs.end() && next->first < end) {
        *overlap = next->first;
        return false;
    }
    if (next != runs.begin()) {
        auto previous = std::prev(next);
        if (uint64_t{previous->first} + previous->second.size() > address) {
            *overlap = address;
            return false;
        }
    }
    runs.emplace_hint(next, address, std::vector<uint8_t>(data.begin(), data.end()));
    return true;
}

// Overwrites bytes that may hold an image's secrets (its setup code, salt
// and verifier) before their block is released. The reader depends on the
// standard library alone; the volatile stores are not optimised away.
void wipe_bytes(std::vector<uint8_t>* bytes) {
    volatile uint8_t* p = bytes->data();
    for (size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
}

// Merges every chain of touching runs into its first run: one buffer of the
// chain's size, the pieces copied in and wiped, so that no growth or erase
// releases a copy of the image's bytes.
void coalesce(HexMemory* memory) {
    auto& runs = memory->runs;
    for (auto first = runs.begin(); first != runs.end(); ++first) {
        size_t total = first->second.size();
        auto last = std::next(first);
        while (last != runs.end() && uint64_t{first->first} + total == last->first) {
            total += last->second.size();
            ++last;
        }
        if (std::next(first) == last) continue;
        std::vector<uint8_t> merged;
        merged.reserve(total);
        for (auto r = first; r != last; ++r) {
            merged.insert(merged.end(), r->second.begin(), r->second.end());
            wipe_bytes(&r->second);
        }
        first->second.swap(merged);
        runs.erase(std::next(first), last);
    }
}

// What the records read so far leave for the next: the upper half of the
// address from the last extended linear address record.
struct ReadState {
    HexMemory* memory;
    uint32_t upper_address = 0;
};

// A data record's bytes into memory, at the upper address plus its own;
// they stay within its 64 KiB segment and overlap no byte placed before.
bool place_data(const HexRecord& record, size_t line_number, ReadState* state, HexError* error) {
    if (record.address + record.data.size() > 0x10000u) {
        return hex_fail(error, line_number, 0,
                        "data record runs past the end of its 64 KiB segment");
    }
    uint64_t overlap = 0;
    if (!insert_run(state->memory, state->upper_address | record.address, record.data, &overlap)) {
        return hex_fail(error, line_number, 0,
                        concat("data overlaps bytes written before, at 0x",
                               composed(hex_fixed(static_cast<uint32_t>(overlap), 8))));
    }
    return true;
}

// The upper 16 bits of the addresses of the data records that follow.
bool extended_linear_address(const HexRecord& record, size_t line_number, ReadState* state,
                             HexError* error) {
    if (record.data.size() != 2 || record.address != 0) {
        return hex_fail(error, line_number, 0,
                        "extended linear address record must have 2 data bytes and address 0000");
    }
    state->upper_address = (uint32_t{record.data[0]} << 8 | record.data[1]) << 16;
    return true;
}

// The rules of the record's type, and what it does. Column 8 is the type's
// first digit.
bool apply_record(const HexRecord& record, size_t line_number, ReadState* state, HexError* error) {
    switch (record.type) {
        case HEX_RECORD_DATA:
            return place_data(record, line_number, state, error);
        case HEX_RECORD_EXTENDED_LINEAR_ADDRESS:
            return extended_linear_address(record, line_number, state, error);
        default:
            return hex_fail(error, line_number, 8,
                            concat("record type ", composed(hex_fixed(record.type, 2)),
                                   " is not 00, 01 or 04"));
    }
}

// The line that starts at *position, without its LF or CRLF, and *position
// moved past its line end. A CR is part of a line's end only before an LF:
// a lone CR at the end of the text stays in the line (and is then not a
// hexadecimal digit).
std::span<const uint8_t> next_line(std::span<const uint8_t> text, size_t* position) {
    size_t line_end = *position;
    while (line_end < text.size() && text[line_end] != '\n') ++line_end;
    size_t content_end = line_end;
    if (content_end > *position && text[content_end - 1] == '\r' && line_end < text.size()) {
        --content_end;
    }
    const std::span<const uint8_t> line = text.subspan(*position, content_end - *position);
    *position = line_end < text.size() ? line_end + 1 : line_end;
    return line;
}

// The record's bytes from its hexadecimal digits into *bytes. Every
// character is checked to be a digit before their count is: a stray
// character is reported at its own column even in a line of odd length.
bool decode_digits(std::span<const uint8_t> line, size_t line_number, std::vector<uint8_t>* bytes,
                   HexError* error) {
    if (line.empty())
        return hex_fail(error, line_number, 1, "empty line; a record begins with ':'");
    if (line[0] != ':')
        return hex_fail(error, line_number, 1, "the record does not begin with ':'");
    for (size_t i = 1; i < line.size(); ++i) {
        if (hex_digit_value(static_cast<char>(line[i])) < 0) {
            return hex_fail(error, line_number, i + 1, "not a hexadecimal digit");
        }
    }
    if ((line.size() - 1) % 2 != 0) {
        return hex_fail(error, line_number, 0, "odd number of hexadecimal digits");
    }
    bytes->clear();
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(hex_digit_value(static_cast<char>(line[i])) << 4 |
                                              hex_digit_value(static_cast<char>(line[i + 1]))));
    }
    return true;
}

// The record's frame: at least count, address, type and checksum; a byte
// count that matches the bytes between type and checksum; all bytes summing
// to 0 modulo 256. Columns point at the count's and the checksum's digits.
bool check_frame(const std::vector<uint8_t>& bytes, std::span<const uint8_t> line,
                 size_t line_number, HexRecord* record, HexError* error) {
    if (bytes.size() < RECORD_OVERHEAD) {
        return hex_fail(error, line_number, 0, "record shorter than 5 bytes");
    }
    const size_t count = bytes[0];
    if (bytes.size() != count + RECORD_OVERHEAD) {
        return hex_fail(error, line_number, 2,
                        concat("byte count ", composed(hex_fixed(bytes[0], 2)),
                               " does not match the record's ", bytes.size() - RECORD_OVERHEAD,
                               bytes.size() - RECORD_OVERHEAD == 1 ? " data byte" : " data bytes"));
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    const unsigned expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
    if (bytes.back() != expected) {
        return hex_fail(error, line_number, line.size() - 1,
                        concat("checksum ", composed(hex_fixed(bytes.back(), 2)), " should be ",
                               composed(hex_fixed(expected, 2))));
    }
    record->address = uint32_t{bytes[1]} << 8 | bytes[2];
    record->type = bytes[3];
    record->data = std::span<const uint8_t>(bytes).subspan(4, count);
    return true;
}

}  // namespace

// Each line one record (digits, then frame, then the end-of-file rules),
// stopping at the first rule broken.
bool hex_read_records(std::span<const uint8_t> text, const HexRecordHandler& handle,
                      HexError* error) {
    // One buffer for every record's bytes, at most 260 of them, reserved
    // once so that it never moves; wiped on every return, since a record
    // it held may be a device's setup record (the last before the end of a
    // flash dump).
    struct RecordBytes {
        std::vector<uint8_t> bytes;
        RecordBytes() { bytes.reserve(RECORD_OVERHEAD + 255); }
        ~RecordBytes() {
            bytes.resize(bytes.capacity());
            wipe_bytes(&bytes);
        }
    } buffer;
    std::vector<uint8_t>& bytes = buffer.bytes;
    bool end_seen = false;
    size_t line_number = 0;
    size_t position = 0;
    while (position < text.size()) {
        ++line_number;
        if (end_seen) return hex_fail(error, line_number, 1, "text after the end-of-file record");
        const std::span<const uint8_t> line = next_line(text, &position);
        HexRecord record{};
        if (!decode_digits(line, line_number, &bytes, error) ||
            !check_frame(bytes, line, line_number, &record, error)) {
            return false;
        }
        if (record.type != HEX_RECORD_END_OF_FILE) {
            if (!handle(record, line_number, error)) return false;
            continue;
        }
        if (!record.data.empty() || record.address != 0) {
            return hex_fail(error, line_number, 0,
                            "end-of-file record must have no data and address 0000");
        }
        end_seen = true;
    }
    if (!end_seen) {
        return hex_fail(error, line_number == 0 ? 1 : line_number, 0, "no end-of-file record");
    }
    return true;
}

bool hex_fail(HexError* error, size_t line, size_t column, std::string rule) {
    error->line = line;
    error->column = column;
    error->rule = std::move(rule);
    return false;
}

bool hex_read(std::span<const uint8_t> text, HexMemory* memory, HexError* error) {
    memory->runs.clear();
    ReadState state{memory};
    if (!hex_read_records(
            text,
            [&state](const HexRecord& record, size_t line, HexError* e) {
                return apply_record(record, line, &state, e);
            },
            error)) {
        return false;
    }
    coalesce(memory);
    return true;
}

bool hex_memory_read(const HexMemory& memory, uint32_t address, std::span<uint8_t> out) {
    if (out.empty()) return true;
    auto run = memory.runs.upper_bound(address);
    if (run == memory.runs.begin()) return false;
    --run;
    const uint64_t offset = uint64_t{address} - run->first;
    if (offset + out.size() > run->second.size()) return false;
    std::copy_n(run->second.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

bool hex_memory_touches(const HexMemory& memory, uint32_t address, uint32_t length) {
    if (length == 0) return false;
    const uint64_t end = uint64_t{address} + length;
    auto run = memory.runs.lower_bound(address);
    if (run != memory.runs.end() && run->first < end) return true;
    if (run == memory.runs.begin()) return false;
    --run;
    return uint64_t{run->first} + run->second.size() > address;
}

}  // namespace statichex_tool
