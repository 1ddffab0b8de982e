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
