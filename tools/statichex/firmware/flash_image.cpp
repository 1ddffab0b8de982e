// SPDX-License-Identifier: MIT
#include "statichex/firmware/flash_image.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "image/image_layout.h"
#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/text.h"

namespace statichex_tool {

namespace {

std::string address_text(uint64_t address) {
    // The address is cut to 32 bits, so callers pass the last address of a range and not its end:
    // 2^32 would show as 0x00000000.
    return concat("0x", composed(hex_fixed(static_cast<uint32_t>(address), 8)));
}

// The inclusive range [first, last] as the messages write it.
std::string range_text(uint64_t first, uint64_t last) {
    return concat(composed(address_text(first)), "-", composed(address_text(last)));
}

// Calls visit(address, bytes, count) for each part of a run of memory that
// lies in [low, high), in address order.
template <typename Visit>
bool visit_bytes_in(const HexMemory& memory, uint64_t low, uint64_t high, Visit visit) {
    // upper_bound finds the first run that starts after low; the run before it may still reach
    // into the range, so the walk starts one step back. With runs at 0x1000 and 0x2000 and low
    // 0x1100, it starts at 0x1000. The keys have 32 bits, hence the clamp of low.
    auto run = memory.runs.upper_bound(static_cast<uint32_t>(std::min<uint64_t>(low, 0xFFFFFFFFu)));
    if (run != memory.runs.begin()) --run;
    for (; run != memory.runs.end() && run->first < high; ++run) {
        const uint64_t run_start = run->first;
        const uint64_t run_end = run_start + run->second.size();
        const uint64_t from = std::max(run_start, low);
        const uint64_t to = std::min(run_end, high);
        // The run stepped back to may end before low.
        if (from >= to) continue;
        if (!visit(from, run->second.data() + (from - run_start), static_cast<size_t>(to - from))) {
            return false;
        }
    }
    return true;
}

// The first and last address in [low, high) where the memory holds a byte
// that is not erased (every byte counts without an erased value); false
// when there is none.
bool defined_bytes_in(const HexMemory& memory, uint64_t low, uint64_t high,
                      std::optional<uint8_t> erased, uint64_t* first, uint64_t* last) {
    bool found = false;
    (void)visit_bytes_in(memory, low, high, [&](uint64_t address, const uint8_t* p, size_t n) {
        // Erased bytes are trimmed from both ends of the part, while those between other bytes
        // stay inside the reported range. With FF erased, FF FF 12 FF 34 FF at 0x1000 gives i = 2
        // and j = 5, so first is 0x1002 and last 0x1004.
        size_t i = 0;
        size_t j = n;
        if (erased) {
            while (i < n && p[i] == *erased) ++i;
            while (j > i && p[j - 1] == *erased) --j;
        }
        if (i < j) {
            // Parts come in address order, so first is set once and last moves on with each part.
            // Neither is written when nothing is found.
            if (!found) *first = address + i;
            *last = address + j - 1;
            found = true;
        }
        // The walk goes on after a find, because a later run may still move last.
        return true;
    });
    return found;
}

void put_hex_byte(std::string* out, uint8_t byte) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    out->push_back(DIGITS[byte >> 4]);
    out->push_back(DIGITS[byte & 0xF]);
}

// One Intel HEX record: ':' count address type data checksum, LF.
void put_intel_record(std::string* out, uint16_t address, uint8_t type, const uint8_t* data,
                      size_t n) {
    out->push_back(':');
    // The sum covers count, both address bytes and type before the data is added. It must match
    // the bytes written below, or readers refuse the record.
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF) + type;
    put_hex_byte(out, static_cast<uint8_t>(n));
    put_hex_byte(out, static_cast<uint8_t>(address >> 8));
    put_hex_byte(out, static_cast<uint8_t>(address));
    put_hex_byte(out, type);
    for (size_t i = 0; i < n; ++i) {
        put_hex_byte(out, data[i]);
        sum += data[i];
    }
    // The two's complement makes all bytes of the record sum to 0 modulo 256. The end record has
    // sum 1 and so checksum FF; a sum whose low byte is 0 gives 0x100, which the cast turns into
    // 00.
    put_hex_byte(out, static_cast<uint8_t>(0x100u - (sum & 0xFFu)));
    out->push_back('\n');
}

// One S-record: 'S' type, count (address + data + checksum bytes), address
// of address_bytes bytes, data, and the ones' complement of the sum of
// count, address and data.
void put_srec(std::string* out, char type, uint32_t address, int address_bytes, const uint8_t* data,
              size_t n) {
    out->push_back('S');
    out->push_back(type);
    // The count must fit one byte. A full S3 record has 4 + 16 + 1 = 21, written as 15.
    const auto count = static_cast<uint8_t>(address_bytes + n + 1);
    unsigned sum = count;
    put_hex_byte(out, count);
    // Most significant byte first, as srec_read puts the address together.
    for (int k = address_bytes - 1; k >= 0; --k) {
        const auto byte = static_cast<uint8_t>(address >> (8 * k));
        put_hex_byte(out, byte);
        sum += byte;
    }
    for (size_t i = 0; i < n; ++i) {
        put_hex_byte(out, data[i]);
        sum += data[i];
    }
    // Only the low byte of the complement is kept: the empty S0 header has count 3 and address 0,
    // so its checksum is FC.
    put_hex_byte(out, static_cast<uint8_t>(~sum));
    out->push_back('\n');
}

// The most data bytes in one record, in Intel HEX and S-records alike.
constexpr size_t RECORD_DATA_MAX = 16;

// The firmware's bytes outside span, then the image's, as one memory.
void merge_into(const FirmwareHex& firmware, FlashSpan span, const HexMemory& image,
                HexMemory* merged) {
    // The firmware's runs are ascending and do not overlap, so a run outside the span goes in at
    // the end of the merged memory. The result may hold runs that touch, such as a cut run and the
    // static data after it; the writers simply begin a new record there.
    for (const auto& [start, bytes] : firmware.memory.runs) {
        const uint64_t end = uint64_t{start} + bytes.size();
        if (end <= span.start || start >= span.end()) {
            merged->runs.emplace_hint(merged->runs.end(), start, bytes);
            continue;
        }
        // check_layout let only erased bytes into the span: they are left
        // out, and the flash keeps them erased around the static data.
        if (start < span.start) {
            // A run that reaches across the span leaves two pieces. For a run from 0x1000 to
            // 0x3000 and a span from 0x1800 to 0x1A00, 0x800 bytes stay at 0x1000, and skip is
            // 0xA00, which leaves 0x1600 bytes at 0x1A00.
            merged->runs.emplace(
                start, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (span.start - start)));
        }
        if (end > span.end()) {
            const auto skip = static_cast<std::ptrdiff_t>(span.end() - start);
            merged->runs.emplace(static_cast<uint32_t>(span.end()),
                                 std::vector<uint8_t>(bytes.begin() + skip, bytes.end()));
        }
    }
    // emplace keeps an existing entry, so the image must go in after the span has been cut out: no
    // firmware run then starts at an address of the image.
    for (const auto& [start, bytes] : image.runs) merged->runs.emplace(start, bytes);
}

// A merged bin file without a merged memory: the firmware's bytes, then the
// image's over them. Within the static data's span the firmware holds only
// bytes of the erased value (check_layout), which is also the fill when
// the user named it, so the file is the one the merged memory would give.
bool write_merged_bin(const FirmwareHex& firmware, const HexMemory& image, uint8_t fill,
                      std::string* out, std::string* error) {
    // Both helpers read an end of the run map, so each memory must hold at least one run; the
    // image is tested for that below, the firmware is expected to have one. The upper end is
    // exclusive and in 64 bits, as a run may end at 2^32.
    const auto low_of = [](const HexMemory& m) { return uint64_t{m.runs.begin()->first}; };
    const auto high_of = [](const HexMemory& m) {
        return uint64_t{m.runs.rbegin()->first} + m.runs.rbegin()->second.size();
    };
    out->clear();
    if (image.runs.empty()) return write_bin(firmware.memory, fill, out, error);
    const uint64_t low = std::min(low_of(firmware.memory), low_of(image));
    const uint64_t high = std::max(high_of(firmware.memory), high_of(image));
    // Tested before the file is allocated, since the gap between two small runs counts in full:
    // data from 0x08000000 up to 0x90000000 would take 0x88000000 bytes.
    if (high - low > BIN_OUTPUT_MAX) {
        *error =
            concat("a bin file from ", composed(address_text(low)), " to ",
                   composed(address_text(high - 1)), " would hold ", high - low,
                   " bytes, more than the ", BIN_OUTPUT_MAX, " a bin file may: write hex or srec");
        return false;
    }
    const FlashSpan span{image.runs.begin()->first,
                         static_cast<uint32_t>(high_of(image) - low_of(image))};
    // The order of the writes decides the result: fill everywhere, the firmware, fill again over
    // the span, then the image. Each step overwrites what the one before left in its place.
    out->assign(static_cast<size_t>(high - low), static_cast<char>(fill));
    for (const auto& [start, bytes] : firmware.memory.runs) {
        std::memcpy(out->data() + (start - low), bytes.data(), bytes.size());
    }
    // The span as the static data leaves it: its fields, and fill between.
    std::memset(out->data() + (span.start - low), fill, span.length);
    for (const auto& [start, bytes] : image.runs) {
        std::memcpy(out->data() + (start - low), bytes.data(), bytes.size());
    }
    return true;
}

}  // namespace

// The end of a span is exclusive and the text inclusive, so the span must not be empty.
std::string span_text(FlashSpan span) { return range_text(span.start, span.end() - 1); }

FlashSpan static_data_span(uint32_t base, bool has_verifier, uint32_t payload_length) {
    // The offset is that of the last byte, not a length: a last offset of 0x7F makes a span of
    // 0x80 bytes.
    const uint32_t last = hex_image_last_offset(
        has_verifier ? HEX_IMAGE_FIVE_LINE : HEX_IMAGE_THREE_LINE, payload_length);
    return FlashSpan{base, last + 1};
}

// Makes two tests, the span itself and then the erase pages around it. merge_into and
// write_merged_bin discard the firmware's bytes inside the span, so this check has to pass before
// they run.
bool check_layout(const FirmwareHex& firmware, FlashSpan span, const LayoutRules& rules,
                  std::string* error) {
    uint64_t first = 0;
    uint64_t last = 0;
    if (defined_bytes_in(firmware.memory, span.start, span.end(), rules.erased, &first, &last)) {
        *error = concat("the static data (", composed(span_text(span)),
                        ") overlaps the firmware's data at ", composed(range_text(first, last)),
                        composed(rules.erased ? concat(", which is not all ",
                                                       composed(hex_fixed(*rules.erased, 2)))
                                              : std::string()));
        return false;
    }
    // A page size of 0 turns the page test off.
    if (rules.page_size == 0) return true;
    const uint64_t page = rules.page_size;
    // The span is widened to whole pages by division, so the size need not be a power of two. With
    // pages of 0x1000, a span from 0x08010F00 to 0x08011100 becomes 0x08010000 to 0x08012000, two
    // pages. The 64-bit page keeps the rounding up from wrapping, and the end stops at 2^32.
    const uint64_t page_start = span.start / page * page;
    const uint64_t page_end = std::min<uint64_t>((span.end() + page - 1) / page * page, 1ull << 32);
    // The range includes the span, which the first test has already found free of such bytes, so a
    // hit belongs to the rest of the pages.
    if (defined_bytes_in(firmware.memory, page_start, page_end, rules.erased, &first, &last)) {
        *error =
            concat("the erase page", page_end - page_start > page ? "s " : " ",
                   composed(range_text(page_start, page_end - 1)), " (page size ", rules.page_size,
                   ") would hold both the static data (", composed(span_text(span)),
                   ") and the firmware's data at ", composed(range_text(first, last)));
        return false;
    }
    return true;
}

// The names match exactly, in lower case; for any other text *format keeps its value.
bool parse_output_format(std::string_view text, OutputFormat* format) {
    if (text == "hex")
        *format = OutputFormat::hex;
    else if (text == "bin")
        *format = OutputFormat::bin;
    else if (text == "srec")
        *format = OutputFormat::srec;
    else
        return false;
    return true;
}

const char* output_format_extension(OutputFormat format) {
    switch (format) {
        case OutputFormat::bin:
            return ".bin";
        case OutputFormat::srec:
            return ".srec";
        default:
            return ".hex";
    }
}

void write_intel_hex(const HexMemory& memory, uint8_t start_type, uint32_t start,
                     std::string* out) {
    out->clear();
    // Makes the first data record follow an 04 record even when its upper half is 0, the value
    // that upper starts with.
    bool have_upper = false;
    uint32_t upper = 0;
    for (const auto& [run_start, bytes] : memory.runs) {
        size_t i = 0;
        while (i < bytes.size()) {
            const uint32_t address = run_start + static_cast<uint32_t>(i);
            // A new 04 record is due whenever the upper half changes, within a run or between two.
            // For 32 bytes at 0x0800FFF8 the output is base 0800, 8 bytes at FFF8, base 0801, 16
            // bytes at 0000 and 8 at 0010.
            if (!have_upper || address >> 16 != upper) {
                upper = address >> 16;
                const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8),
                                          static_cast<uint8_t>(upper)};
                put_intel_record(out, 0, 0x04, value, 2);
                have_upper = true;
            }
            // A record stays in its 64 KiB segment, so that every reader
            // places it alike.
            const size_t room = 0x10000u - (address & 0xFFFFu);
            const size_t n = std::min({RECORD_DATA_MAX, bytes.size() - i, room});
            put_intel_record(out, static_cast<uint16_t>(address), 0x00, bytes.data() + i, n);
            i += n;
        }
    }
    // The four bytes go out as apply_record reads them, most significant first, so a firmware's
    // start record keeps both its type and its value.
    if (start_type != FIRMWARE_START_NONE) {
        const uint8_t value[4] = {static_cast<uint8_t>(start >> 24),
                                  static_cast<uint8_t>(start >> 16),
                                  static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start)};
        put_intel_record(out, 0, start_type, value, 4);
    }
    // The end record is written for an empty memory too.
    put_intel_record(out, 0, 0x01, nullptr, 0);
}

void write_srec(const HexMemory& memory, uint32_t start_address, std::string* out) {
    out->clear();
    put_srec(out, '0', 0, 2, nullptr, 0);
    size_t records = 0;
    for (const auto& [run_start, bytes] : memory.runs) {
        // S3 carries the full 32-bit address, so records need no split at 64 KiB boundaries as in
        // write_intel_hex.
        for (size_t i = 0; i < bytes.size(); i += RECORD_DATA_MAX) {
            const size_t n = std::min(RECORD_DATA_MAX, bytes.size() - i);
            put_srec(out, '3', run_start + static_cast<uint32_t>(i), 4, bytes.data() + i, n);
            ++records;
        }
    }
    // The count of data records: S5 holds 16 bits, S6 24; a larger count
    // (over 256 MiB of data) is left out, as the count record is optional.
    if (records <= 0xFFFF)
        put_srec(out, '5', static_cast<uint32_t>(records), 2, nullptr, 0);
    else if (records <= 0xFFFFFF)
        put_srec(out, '6', static_cast<uint32_t>(records), 3, nullptr, 0);
    // S7 is the end record with a 4-byte address, like the S3 records before it. It is written
    // even when there is no start address, with the value 0 that the caller passes.
    put_srec(out, '7', start_address, 4, nullptr, 0);
}

bool write_bin(const HexMemory& memory, uint8_t fill, std::string* out, std::string* error) {
    out->clear();
    // No runs give an empty file and success; the reads of the first and last run below depend on
    // this return.
    if (memory.runs.empty()) return true;
    const uint64_t low = memory.runs.begin()->first;
    const auto& [last_start, last_bytes] = *memory.runs.rbegin();
    const uint64_t high = uint64_t{last_start} + last_bytes.size();
    if (high - low > BIN_OUTPUT_MAX) {
        *error =
            concat("a bin file from ", composed(address_text(low)), " to ",
                   composed(address_text(high - 1)), " would hold ", high - low,
                   " bytes, more than the ", BIN_OUTPUT_MAX, " a bin file may: write hex or srec");
        return false;
    }
    // Bytes between runs keep the fill: 4 bytes at 0x100 and 4 at 0x110 make a file of 20 bytes,
    // of which offsets 4 to 15 are fill.
    out->assign(static_cast<size_t>(high - low), static_cast<char>(fill));
    for (const auto& [start, bytes] : memory.runs) {
        std::memcpy(out->data() + (start - low), bytes.data(), bytes.size());
    }
    return true;
}

bool render_flash(const FlashOutput& output, std::string_view image_text, const HexMemory& image,
                  std::string* out, std::string* error) {
    // Without a firmware, hex output is the given text unchanged; it is not written anew from the
    // memory, so its division into records stays.
    if (output.firmware == nullptr && output.format == OutputFormat::hex) {
        out->assign(image_text);
        return true;
    }
    // Taken before the merged memory is built, so a merged bin needs no second copy of the
    // firmware's runs.
    if (output.format == OutputFormat::bin && output.firmware != nullptr) {
        return write_merged_bin(*output.firmware, image, output.fill, out, error);
    }
    HexMemory merged;
    const HexMemory* memory = &image;
    uint8_t start_type = FIRMWARE_START_NONE;
    uint32_t start = 0;
    if (output.firmware != nullptr && !image.runs.empty()) {
        const auto& [last_start, last_bytes] = *image.runs.rbegin();
        const uint32_t low = image.runs.begin()->first;
        // The span runs from the image's first byte to its last, gaps between its fields included,
        // so merge_into removes the firmware's erased bytes from those gaps as well.
        const FlashSpan span{low, static_cast<uint32_t>(last_start + last_bytes.size() - low)};
        merge_into(*output.firmware, span, image, &merged);
        memory = &merged;
        start_type = output.firmware->start_type;
        start = output.firmware->start;
    }
    bool ok = true;
    switch (output.format) {
        case OutputFormat::hex:
            write_intel_hex(*memory, start_type, start, out);
            break;
        case OutputFormat::srec:
            // An S7 record holds one plain address, so a CS:IP start is converted: CS 1234 and IP
            // 0010 give 0x12350. The hex branch passes the start record's value on as it was read.
            write_srec(*memory, output.firmware ? firmware_start_address(*output.firmware) : 0,
                       out);
            break;
        case OutputFormat::bin:
            // Only output without a firmware gets here, as the merged bin has returned above.
            ok = write_bin(*memory, output.fill, out, error);
            break;
    }
    // The merged memory holds the image's setup code, salt and verifier.
    for (auto& [s, bytes] : merged.runs) secure_wipe(bytes.data(), bytes.size());
    // A failed write_bin also passes the wipe before it returns. The image belongs to the caller
    // and is left as it is, and *out still carries the same secrets on success.
    return ok;
}

}  // namespace statichex_tool
