// SPDX-License-Identifier: MIT
// A strict reader of Intel HEX text with 32-bit extended linear addressing.
//
// Rules, each reported with its 1-based line (and column where one applies):
// every line is a record that begins with ':' and holds an even number of
// hexadecimal digits (either case) for at least 5 bytes; the byte count
// matches the data that follows; all bytes of the record, checksum included,
// sum to 0 modulo 256; the record type is 00 (data), 01 (end of file) or 04
// (extended linear address, 2 data bytes at address 0000); the end-of-file
// record has no data and address 0000, comes exactly once, and nothing at
// all follows its line; a data record stays within its 64 KiB segment and
// overlaps no byte written before. Lines end in LF or CRLF; the last line
// may lack its line end.
//
// The reader depends on nothing but the standard library and the tool's hex
// codec (common/text.cpp, itself on the standard library alone; concat of
// common/report.h is a template of the header), and allocates at most a
// small multiple of the input's size, for any input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace statichex_tool {

// The data of an image: contiguous runs of bytes by start address. Runs
// never overlap and never hold zero bytes; after a successful read, runs
// that touch are merged, so each run is a maximal range.
struct HexMemory {
    std::map<uint32_t, std::vector<uint8_t>> runs;
};

struct HexError {
    size_t line = 0;    // 1-based
    size_t column = 0;  // 1-based, or 0 when the rule concerns the whole line
    std::string rule;
};

// The record types of Intel HEX. The image's reader takes 00, 01 and 04;
// a firmware's (firmware/firmware_hex.h) all six.
enum : uint8_t {
    HEX_RECORD_DATA = 0x00,
    HEX_RECORD_END_OF_FILE = 0x01,
    HEX_RECORD_EXTENDED_SEGMENT_ADDRESS = 0x02,
    HEX_RECORD_START_SEGMENT_ADDRESS = 0x03,
    HEX_RECORD_EXTENDED_LINEAR_ADDRESS = 0x04,
    HEX_RECORD_START_LINEAR_ADDRESS = 0x05,
};

// One record as framed; data views the record's decoded bytes, valid only
// during the call it is handed to.
struct HexRecord {
    uint32_t address;  // the record's 16-bit address field
    uint8_t type;
    std::span<const uint8_t> data;
};

// What a reader does with each record but the end of file: false, after
// filling *error, stops the reading there.
using HexRecordHandler = std::function<bool(const HexRecord&, size_t line, HexError* error)>;

// The framing both readers share: text line by line, each line one record
// whose syntax, byte count and checksum follow the rules above; an
// end-of-file record (no data, address 0000) ends the records, nothing may
// follow its line, and the text must hold one. Every other record goes to
// handle, whose own rules decide its type. Returns true when the text
// ended with its end-of-file record; false with the first broken rule.
[[nodiscard]] bool hex_read_records(std::span<const uint8_t> text, const HexRecordHandler& handle,
                                    HexError* error);

// error filled with the rule at line and column (0: the whole line); false.
bool hex_fail(HexError* error, size_t line, size_t column, std::string rule);

// Reads text into *memory (cleared first). Returns true on success; false
// with the first broken rule in *error, *memory then holding the records
// read before it (not necessarily merged). Time O(n log n) in the input size.
[[nodiscard]] bool hex_read(std::span<const uint8_t> text, HexMemory* memory, HexError* error);

// Copies out.size() bytes from address on into out; false, with out
// unchanged, unless every one of them is present.
[[nodiscard]] bool hex_memory_read(const HexMemory& memory, uint32_t address,
                                   std::span<uint8_t> out);

// True when any byte of [address, address + length) is present.
bool hex_memory_touches(const HexMemory& memory, uint32_t address, uint32_t length);

}  // namespace statichex_tool
