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

std::string address_text(uint64_t address) {
    return concat("0x", composed(hex_fixed(static_cast<uint32_t>(address), 8)));
}

// A placed record: its bytes and the line it came from, for the message
// that names both records of an overlap.
struct Placed {
    std::vector<uint8_t> bytes;
    size_t line;
};

// What the records read so far leave for the next. The placed bytes are
// wiped when it goes: a flash dump read with this reader holds a device's
// setup code.
struct ReadState {
    std::map<uint64_t, Placed> placed;  // by start address, never overlapping
    bool linear = true;                 // the last base came from an 04 record (or none)
    uint32_t base = 0;                  // value * 65536 (04) or value * 16 (02)
    size_t start_line = 0;              // the start address record's line, 0 for none

    ReadState() = default;
    ReadState(const ReadState&) = delete;
    ReadState& operator=(const ReadState&) = delete;
    ~ReadState() {
        for (auto& [start, p] : placed) {
            volatile uint8_t* b = p.bytes.data();
            for (size_t i = 0; i < p.bytes.size(); ++i) b[i] = 0;
        }
    }
};

// The data record's address by the base in force: linear (04) addresses go
// on past the segment's end, a segment's (02) offset must not wrap.
bool place_data(const HexRecord& record, size_t line_number, ReadState* state, HexError* error) {
    if (record.data.empty()) return true;  // places no byte
    if (!state->linear && record.address + record.data.size() > 0x10000u) {
        return hex_fail(error, line_number, 0,
                        "data record runs past offset FFFF of its segment (an 02 record's "
                        "segment), where readers differ: split it, or use 04 records");
    }
    const uint64_t start = uint64_t{state->base} + record.address;
    const uint64_t end = start + record.data.size();
    if (end > 0x1'0000'0000ull) {
        return hex_fail(error, line_number, 0, "data record runs past address FFFFFFFF");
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
        return hex_fail(error, line_number, 0,
                        concat("data at ", composed(address_text(from)),
                               " overlaps the data of line ", clash->second.line));
    }
    state->placed.emplace_hint(
        next, start,
        Placed{std::vector<uint8_t>(record.data.begin(), record.data.end()), line_number});
    return true;
}

bool address_record(const HexRecord& record, size_t size, const char* name, size_t line_number,
                    HexError* error) {
    if (record.data.size() != size || record.address != 0) {
        return hex_fail(error, line_number, 0,
                        concat(name, " record must have ", size, " data bytes and address 0000"));
    }
    return true;
}

bool apply_record(const HexRecord& record, size_t line_number, ReadState* state,
                  FirmwareHex* firmware, HexError* error) {
    switch (record.type) {
        case HEX_RECORD_DATA:
            return place_data(record, line_number, state, error);
        case HEX_RECORD_EXTENDED_SEGMENT_ADDRESS:
        case HEX_RECORD_EXTENDED_LINEAR_ADDRESS: {
            const bool linear = record.type == HEX_RECORD_EXTENDED_LINEAR_ADDRESS;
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
        case HEX_RECORD_START_SEGMENT_ADDRESS:
        case HEX_RECORD_START_LINEAR_ADDRESS: {
            if (!address_record(record, 4,
                                record.type == HEX_RECORD_START_LINEAR_ADDRESS
                                    ? "start linear address"
                                    : "start segment address",
                                line_number, error)) {
                return false;
            }
            if (state->start_line != 0) {
                return hex_fail(error, line_number, 8,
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
            return hex_fail(
                error, line_number, 8,
                concat("record type ", composed(hex_fixed(record.type, 2)), " is not 00 to 05"));
    }
}

// The placed records as maximal runs: each record joins the run before it
// when the two touch.
void collect_runs(ReadState* state, FirmwareHex* firmware) {
    auto& runs = firmware->memory.runs;
    auto& placed = state->placed;
    for (auto first = placed.begin(); first != placed.end();) {
        // The chain of records that touch, sized first so that the run is
        // filled in one block: no growth leaves a copy of its bytes behind
        // (the records themselves are wiped with the state).
        size_t total = first->second.bytes.size();
        auto last = std::next(first);
        while (last != placed.end() && first->first + total == last->first) {
            total += last->second.bytes.size();
            ++last;
        }
        std::vector<uint8_t> run;
        run.reserve(total);
        for (auto p = first; p != last; ++p) {
            run.insert(run.end(), p->second.bytes.begin(), p->second.bytes.end());
        }
        firmware->data_bytes += total;
        runs.emplace_hint(runs.end(), static_cast<uint32_t>(first->first), std::move(run));
        first = last;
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
    if (!hex_read_records(
            text,
            [&state, firmware](const HexRecord& record, size_t line, HexError* e) {
                return apply_record(record, line, &state, firmware, e);
            },
            error)) {
        return false;
    }
    collect_runs(&state, firmware);
    return true;
}

}  // namespace statichex_tool
