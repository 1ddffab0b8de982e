// SPDX-License-Identifier: MIT
#include "statichex/firmware/firmware_hex.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "statichex/common/report.h"
#include "statichex/common/text.h"

namespace statichex_tool {

namespace {

enum : uint8_t {
    RECORD_DATA = 0x00,
    RECORD_END_OF_FILE = 0x01,
    RECORD_EXTENDED_SEGMENT_ADDRESS = 0x02,
    RECORD_START_SEGMENT_ADDRESS = 0x03,
    RECORD_EXTENDED_LINEAR_ADDRESS = 0x04,
    RECORD_START_LINEAR_ADDRESS = 0x05,
};

// byte count, 2 address bytes, type, checksum
constexpr size_t RECORD_OVERHEAD = 5;

bool fail(HexError* error, size_t line, size_t column, std::string rule) {
    error->line = line;
    error->column = column;
    error->rule = std::move(rule);
    return false;
}

std::string address_text(uint64_t address) {
    return concat("0x", composed(hex_fixed(static_cast<uint32_t>(address), 8)));
}

// A placed record: its bytes and the line it came from, for the message
// that names both records of an overlap.
struct Placed {
    std::vector<uint8_t> bytes;
    size_t line;
};

// What the records read so far leave for the next.
struct ReadState {
    std::map<uint64_t, Placed> placed;  // by start address, never overlapping
    bool linear = true;                 // the last base came from an 04 record (or none)
    uint32_t base = 0;                  // value * 65536 (04) or value * 16 (02)
    size_t start_line = 0;              // the start address record's line, 0 for none
    bool end_seen = false;
};

struct Record {
    uint32_t address;  // the record's 16-bit address field
    uint8_t type;
    std::span<const uint8_t> data;
};

// The line that starts at *position without its LF or CRLF; *position moves
// past its line end. A CR alone at the end of the text stays in the line.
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

bool decode_digits(std::span<const uint8_t> line, size_t line_number, std::vector<uint8_t>* bytes,
                   HexError* error) {
    if (line.empty()) return fail(error, line_number, 1, "empty line; a record begins with ':'");
    if (line[0] != ':') return fail(error, line_number, 1, "the record does not begin with ':'");
    for (size_t i = 1; i < line.size(); ++i) {
        if (hex_digit_value(static_cast<char>(line[i])) < 0) {
            return fail(error, line_number, i + 1, "not a hexadecimal digit");
        }
    }
    if ((line.size() - 1) % 2 != 0) {
        return fail(error, line_number, 0, "odd number of hexadecimal digits");
    }
    bytes->clear();
    for (size_t i = 1; i + 1 < line.size(); i += 2) {
        bytes->push_back(static_cast<uint8_t>(hex_digit_value(static_cast<char>(line[i])) << 4 |
                                              hex_digit_value(static_cast<char>(line[i + 1]))));
    }
    return true;
}

bool check_frame(const std::vector<uint8_t>& bytes, std::span<const uint8_t> line,
                 size_t line_number, Record* record, HexError* error) {
    if (bytes.size() < RECORD_OVERHEAD) {
        return fail(error, line_number, 0, "record shorter than 5 bytes");
    }
    const size_t count = bytes[0];
    if (bytes.size() != count + RECORD_OVERHEAD) {
        return fail(error, line_number, 2,
                    concat("byte count ", composed(hex_fixed(bytes[0], 2)),
                           " does not match the record's ", bytes.size() - RECORD_OVERHEAD,
                           bytes.size() - RECORD_OVERHEAD == 1 ? " data byte" : " data bytes"));
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    const unsigned expected = (0x100u - (sum & 0xFFu)) & 0xFFu;
    if (bytes.back() != expected) {
        return fail(error, line_number, line.size() - 1,
                    concat("checksum ", composed(hex_fixed(bytes.back(), 2)), " should be ",
                           composed(hex_fixed(expected, 2))));
    }
    record->address = uint32_t{bytes[1]} << 8 | bytes[2];
    record->type = bytes[3];
    record->data = std::span<const uint8_t>(bytes).subspan(4, count);
    return true;
}

// The data record's address by the base in force: linear (04) addresses go
// on past the segment's end, a segment's (02) offset must not wrap.
bool place_data(const Record& record, size_t line_number, ReadState* state, HexError* error) {
    if (record.data.empty()) return true;  // places no byte
    if (!state->linear && record.address + record.data.size() > 0x10000u) {
        return fail(error, line_number, 0,
                    "data record runs past offset FFFF of its segment (an 02 record's "
                    "segment), where readers differ: split it, or use 04 records");
    }
    const uint64_t start = uint64_t{state->base} + record.address;
    const uint64_t end = start + record.data.size();
    if (end > 0x1'0000'0000ull) {
        return fail(error, line_number, 0, "data record runs past address FFFFFFFF");
    }
    auto next = state->placed.lower_bound(start);
    auto clash = state->placed.end();
    if (next != state->placed.end() && next->first < end) clash = next;
    if (next != state->placed.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second.bytes.size() > start) clash = previous;
    }
    if (clash != state->placed.end()) {
        const uint64_t from = std::max(start, clash->first);
        return fail(error, line_number, 0,
                    concat("data at ", composed(address_text(from)), " overlaps the data of line ",
                           clash->second.line));
    }
    state->placed.emplace_hint(
        next, start,
        Placed{std::vector<uint8_t>(record.data.begin(), record.data.end()), line_number});
    return true;
}

bool address_record(const Record& record, size_t size, const char* name, size_t line_number,
                    HexError* error) {
    if (record.data.size() != size || record.address != 0) {
        return fail(error, line_number, 0,
                    concat(name, " record must have ", size, " data bytes and address 0000"));
    }
    return true;
}

bool apply_record(const Record& record, size_t line_number, ReadState* state, FirmwareHex* firmware,
                  HexError* error) {
    switch (record.type) {
        case RECORD_DATA:
            return place_data(record, line_number, state, error);
        case RECORD_END_OF_FILE:
            if (!record.data.empty() || record.address != 0) {
                return fail(error, line_number, 0,
                            "end-of-file record must have no data and address 0000");
            }
            state->end_seen = true;
            return true;
        case RECORD_EXTENDED_SEGMENT_ADDRESS:
        case RECORD_EXTENDED_LINEAR_ADDRESS: {
            const bool linear = record.type == RECORD_EXTENDED_LINEAR_ADDRESS;
            if (!address_record(record, 2,
                                linear ? "extended linear address" : "extended segment address",
                                line_number, error)) {
                return false;
            }
            const uint32_t value = uint32_t{record.data[0]} << 8 | record.data[1];
            state->linear = linear;
            state->base = linear ? value << 16 : value << 4;
            return true;
        }
        case RECORD_START_SEGMENT_ADDRESS:
        case RECORD_START_LINEAR_ADDRESS: {
            if (!address_record(record, 4,
                                record.type == RECORD_START_LINEAR_ADDRESS
                                    ? "start linear address"
                                    : "start segment address",
                                line_number, error)) {
                return false;
            }
            if (state->start_line != 0) {
                return fail(error, line_number, 8,
                            concat("a second start address record (the first is line ",
                                   state->start_line, ")"));
            }
            state->start_line = line_number;
            firmware->start_type = record.type;
            firmware->start = uint32_t{record.data[0]} << 24 | uint32_t{record.data[1]} << 16 |
                              uint32_t{record.data[2]} << 8 | record.data[3];
            return true;
        }
        default:
            return fail(
                error, line_number, 8,
                concat("record type ", composed(hex_fixed(record.type, 2)), " is not 00 to 05"));
    }
}

// The placed records as maximal runs: each record joins the run before it
// when the two touch.
void collect_runs(ReadState* state, FirmwareHex* firmware) {
    auto& runs = firmware->memory.runs;
    for (auto& [start, placed] : state->placed) {
        firmware->data_bytes += placed.bytes.size();
        if (!runs.empty()) {
            auto& [last_start, last] = *runs.rbegin();
            if (uint64_t{last_start} + last.size() == start) {
                last.insert(last.end(), placed.bytes.begin(), placed.bytes.end());
                continue;
            }
        }
        runs.emplace_hint(runs.end(), static_cast<uint32_t>(start), std::move(placed.bytes));
    }
}

}  // namespace

uint32_t firmware_start_address(const FirmwareHex& firmware) {
    if (firmware.start_type == FIRMWARE_START_SEGMENT) {
        return (firmware.start >> 16) * 16 + (firmware.start & 0xFFFFu);
    }
    return firmware.start;
}

bool firmware_hex_read(std::span<const uint8_t> text, FirmwareHex* firmware, HexError* error) {
    *firmware = FirmwareHex{};
    ReadState state;
    std::vector<uint8_t> bytes;
    bytes.reserve(RECORD_OVERHEAD + 255);
    size_t line_number = 0;
    size_t position = 0;
    while (position < text.size()) {
        ++line_number;
        if (state.end_seen) return fail(error, line_number, 1, "text after the end-of-file record");
        const std::span<const uint8_t> line = next_line(text, &position);
        Record record{};
        if (!decode_digits(line, line_number, &bytes, error) ||
            !check_frame(bytes, line, line_number, &record, error) ||
            !apply_record(record, line_number, &state, firmware, error)) {
            return false;
        }
    }
    if (!state.end_seen) {
        return fail(error, line_number == 0 ? 1 : line_number, 0, "no end-of-file record");
    }
    collect_runs(&state, firmware);
    return true;
}

}  // namespace statichex_tool
