// SPDX-License-Identifier: MIT
// The command-line tool's strict Intel HEX reader, two ways.
//
// Input byte 0 even: the rest is raw text. Whatever it holds, the reader
// returns; on success its memory is a set of maximal, non-empty,
// non-touching runs that hex_memory_read and hex_memory_touches agree with,
// and that read back identically when written out again as records; the
// same text with CRLF line ends, or with lowercase digits, gives the same
// outcome.
//
// Input byte 0 odd: the rest describes chunks (4 address bytes, a length
// byte, the data), written here as valid records with extended linear
// address records as needed; the reader must return exactly those bytes,
// or refuse exactly when a chunk overlaps an earlier one or leaves its
// 64 KiB segment.
//
// Both ways, the firmware's general reader (firmware/firmware_hex.h) reads
// the same text: it accepts everything the image reader accepts, with the
// same memory; whatever else it accepts (types 02, 03, 05, records that go
// on past their segment) is a set of maximal runs that reads back
// identically when written out again.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "statichex/firmware/firmware_hex.h"
#include "statichex/image/hex_reader.h"

using namespace statichex_tool;

namespace {

std::string record(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                                  static_cast<uint8_t>(address), type};
    bytes.insert(bytes.end(), data, data + count);
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string text = ":";
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text + "\n";
}

std::string extended_address(uint32_t address) {
    const uint8_t upper[2] = {static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(address >> 16)};
    return record(0x04, 0, upper, 2);
}

// Writes a memory image out as records of at most 16 bytes.
std::string write_image(const HexMemory& memory) {
    std::string text;
    bool have_upper = false;
    uint32_t upper = 0;
    for (const auto& [start, bytes] : memory.runs) {
        for (size_t done = 0; done < bytes.size();) {
            const uint32_t address = static_cast<uint32_t>(start + done);
            if (!have_upper || (address & 0xFFFF0000u) != upper) {
                upper = address & 0xFFFF0000u;
                have_upper = true;
                text += extended_address(address);
            }
            size_t count = bytes.size() - done;
            if (count > 16) count = 16;
            const size_t to_segment_end = 0x10000 - (address & 0xFFFF);
            if (count > to_segment_end) count = to_segment_end;
            text += record(0x00, static_cast<uint16_t>(address), bytes.data() + done, count);
            done += count;
        }
    }
    return text + ":00000001FF\n";
}

bool read(const std::string& text, HexMemory* memory, HexError* error) {
    return hex_read(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        memory, error);
}

void check_memory(const HexMemory& memory) {
    uint64_t previous_end = 0;
    bool first = true;
    for (const auto& [start, bytes] : memory.runs) {
        FUZZ_CHECK_MSG(!bytes.empty(), "empty run in the memory image");
        FUZZ_CHECK(uint64_t{start} + bytes.size() <= 0x100000000ull);
        if (!first) FUZZ_CHECK_MSG(start > previous_end, "runs overlap or touch");
        first = false;
        previous_end = uint64_t{start} + bytes.size();
        std::vector<uint8_t> copy(bytes.size());
        FUZZ_CHECK(hex_memory_read(memory, start, copy));
        FUZZ_CHECK(copy == bytes);
        FUZZ_CHECK(hex_memory_touches(memory, start, static_cast<uint32_t>(bytes.size())));
        if (start > 0) {
            std::vector<uint8_t> wider(bytes.size() + 1);
            FUZZ_CHECK(!hex_memory_read(memory, start - 1, wider));
            FUZZ_CHECK(!hex_memory_touches(memory, start - 1, 1));
        }
    }
}

bool read_firmware(const std::string& text, FirmwareHex* firmware, HexError* error) {
    return firmware_hex_read(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        firmware, error);
}

// The general reader against the image reader's outcome on the same text.
void check_firmware_reader(const std::string& text, bool image_ok, const HexMemory& image) {
    FirmwareHex firmware;
    HexError error;
    const bool ok = read_firmware(text, &firmware, &error);
    if (image_ok) {
        FUZZ_CHECK_MSG(ok, error.rule.c_str());
        FUZZ_CHECK(firmware.memory.runs == image.runs);
        FUZZ_CHECK(firmware.start_type == FIRMWARE_START_NONE);
    }
    if (!ok) {
        FUZZ_CHECK(error.line >= 1 && !error.rule.empty());
        return;
    }
    check_memory(firmware.memory);
    FirmwareHex again;
    FUZZ_CHECK(read_firmware(write_image(firmware.memory), &again, &error));
    FUZZ_CHECK(again.memory.runs == firmware.memory.runs);
}

void raw_text(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    HexMemory memory;
    HexError error;
    const bool ok = read(text, &memory, &error);
    check_firmware_reader(text, ok, memory);
    if (ok) {
        check_memory(memory);
        HexMemory again;
        FUZZ_CHECK(read(write_image(memory), &again, &error));
        FUZZ_CHECK(again.runs == memory.runs);
    } else {
        FUZZ_CHECK(error.line >= 1 && !error.rule.empty());
    }

    if (text.find('\r') == std::string::npos) {
        std::string crlf;
        for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        HexMemory other;
        HexError other_error;
        FUZZ_CHECK(read(crlf, &other, &other_error) == ok);
        if (ok) FUZZ_CHECK(other.runs == memory.runs);
        if (!ok) FUZZ_CHECK(other_error.line == error.line);
    }
    std::string lower = text;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    HexMemory other;
    HexError other_error;
    FUZZ_CHECK(read(lower, &other, &other_error) == ok);
    if (ok) FUZZ_CHECK(other.runs == memory.runs);
    if (!ok) FUZZ_CHECK(other_error.line == error.line);
}

void chunks(const uint8_t* data, size_t size) {
    std::string text;
    std::map<uint64_t, uint8_t> expected;
    bool should_fail = false;
    bool have_upper = false;
    uint32_t upper = 0;
    size_t at = 0;
    while (at + 5 <= size) {
        const uint32_t address = static_cast<uint32_t>(data[at]) << 24 | data[at + 1] << 16 |
                                 data[at + 2] << 8 | data[at + 3];
        size_t count = data[at + 4];
        at += 5;
        if (count > size - at) count = size - at;
        if (!have_upper || (address & 0xFFFF0000u) != upper) {
            upper = address & 0xFFFF0000u;
            have_upper = true;
            text += extended_address(address);
        }
        text += record(0x00, static_cast<uint16_t>(address), data + at, count);
        if ((address & 0xFFFF) + count > 0x10000) should_fail = true;
        for (size_t i = 0; i < count && !should_fail; ++i) {
            if (!expected.emplace(uint64_t{address} + i, data[at + i]).second) should_fail = true;
        }
        at += count;
        if (should_fail) break;
    }
    text += ":00000001FF\n";

    HexMemory memory;
    HexError error;
    const bool ok = read(text, &memory, &error);
    FUZZ_CHECK_MSG(ok == !should_fail,
                   ok ? "accepted an overlap or a segment crossing" : error.rule.c_str());
    check_firmware_reader(text, ok, memory);
    if (!ok) return;
    check_memory(memory);
    std::map<uint64_t, uint8_t> got;
    for (const auto& [start, bytes] : memory.runs) {
        for (size_t i = 0; i < bytes.size(); ++i) got.emplace(uint64_t{start} + i, bytes[i]);
    }
    FUZZ_CHECK(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        chunks(data + 1, size - 1);
    } else {
        raw_text(data + 1, size - 1);
    }
    return 0;
}
