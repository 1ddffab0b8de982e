// SPDX-License-Identifier: MIT
// A strict reader of a firmware's Intel HEX file: every record type a
// toolchain writes, read so that the bytes it places are exactly the bytes
// every other reader places, or the file is refused.
//
// Rules, each reported with its 1-based line (and column where one applies):
// every line is a record that begins with ':' and holds an even number of
// hexadecimal digits (either case) for at least 5 bytes; the byte count
// matches the data; all bytes of the record, checksum included, sum to 0
// modulo 256; the record type is one of
//   00 data
//   01 end of file: no data, address 0000, exactly once, nothing after it
//   02 extended segment address: 2 data bytes at address 0000; data records
//      then lie at value * 16 + their address
//   03 start segment address: 4 data bytes (CS, IP) at address 0000
//   04 extended linear address: 2 data bytes at address 0000; data records
//      then lie at value * 65536 + their address
//   05 start linear address: 4 data bytes (EIP) at address 0000
// at most one start address record (03 or 05); no data byte placed twice.
// A data record under an 04 record that runs past its 64 KiB segment goes
// on at the next address, as the 32-bit linear rule places it (readers
// agree on that); one that would pass 2^32, or under an 02 record would run
// past its segment's offset 0xFFFF (where readers differ: some wrap the
// offset, others do not), is refused. Lines end in LF or CRLF; the last
// line may lack its line end.
//
// The framing of the records (the syntax, byte count, checksum and end of
// file) is image/hex_reader.h's hex_read_records, shared with the image's
// reader; this reader adds the types' rules. Depends on the standard
// library and the tool's hex codec only, like image/hex_reader.h, so that
// it builds into the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "statichex/image/hex_reader.h"

namespace statichex_tool {

enum : uint8_t {
    FIRMWARE_START_NONE = 0,
    FIRMWARE_START_SEGMENT = HEX_RECORD_START_SEGMENT_ADDRESS,  // CS:IP, start = CS << 16 | IP
    FIRMWARE_START_LINEAR = HEX_RECORD_START_LINEAR_ADDRESS,    // EIP
};

struct FirmwareHex {
    HexMemory memory;  // maximal runs, as hex_read leaves them
    uint8_t start_type = FIRMWARE_START_NONE;
    uint32_t start = 0;  // the record's 4 data bytes, most significant first
    size_t data_bytes = 0;
};

// The start address as one 32-bit address: EIP, or CS * 16 + IP; 0 without
// a start record.
uint32_t firmware_start_address(const FirmwareHex& firmware);

// Reads text into *firmware (reset first). Returns true on success; false
// with the first broken rule in *error. Time O(n log n) in the input size,
// memory a small multiple of it.
[[nodiscard]] bool firmware_hex_read(std::span<const uint8_t> text, FirmwareHex* firmware,
                                     HexError* error);

}  // namespace statichex_tool
