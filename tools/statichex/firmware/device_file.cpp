// SPDX-License-Identifier: MIT
#include "statichex/firmware/device_file.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "image/image.h"
#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/common/text.h"
#include "statichex/image/request_values.h"
#include "statichex/image/static_image.h"
#include "statichex_layout.h"

namespace statichex_tool {

namespace {

// Fills *error and returns false, so that a caller can refuse a line in one statement. Column 0
// goes with rules that concern the whole line, such as an odd number of digits.
bool fail(HexError* error, size_t line, size_t column, std::string rule) {
    error->line = line;
    error->column = column;
    error->rule = std::move(rule);
    return false;
}

// The address bytes of each S-record type; 0 for a type that does not exist.
int address_bytes(char type) {
    // S4 falls to the default and is refused by srec_read. S5 and S6 carry their record count in
    // the place of an address, so it is parsed with the same widths.
    switch (type) {
        case '0':
        case '1':
        case '5':
        case '9':
            return 2;
        case '2':
        case '6':
        case '8':
            return 3;
        case '3':
        case '7':
            return 4;
        default:
            return 0;
    }
}

// Memory of the static data's span in content, absent bytes being fill.
bool span_bytes(const DeviceFileForm& form, std::string_view content, FlashSpan span,
                std::vector<uint8_t>* region, std::string* error) {
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    // The whole span starts as fill, so bytes that no record places need no further step below.
    region->assign(span.length, form.fill);
    if (form.format == OutputFormat::bin) {
        // A bin file carries no addresses: the place of the span follows from form.low alone. With
        // low 0x08000000, a span of 0x100 bytes at 0x08010000 needs a file of at least 0x10100
        // bytes. The test against low comes first, so the subtraction cannot wrap, and the sum is
        // taken in 64 bits.
        const uint32_t low = form.low;
        if (span.start < low || uint64_t{span.start} - low + span.length > content.size()) {
            *error = "the bin file is shorter than the static data's place in it";
            return false;
        }
        std::memcpy(region->data(), content.data() + (span.start - low), span.length);
        return true;
    }
    HexMemory memory;
    HexError hex_error;
    bool read = false;
    if (form.format == OutputFormat::srec) {
        uint32_t start = 0;
        read = srec_read(bytes, &memory, &start, &hex_error);
    } else {
        FirmwareHex file;
        read = firmware_hex_read(bytes, &file, &hex_error);
        // The start address is of no use here; the runs are swapped out rather than copied, so the
        // static data does not exist twice.
        memory.runs.swap(file.memory.runs);
    }
    if (!read) {
        *error = concat("line ", hex_error.line, ": ", composed(hex_error.rule));
        return false;
    }
    // Each run is clipped to the span. A run of 0x200 bytes at 0x1000 and a span from 0x1100 to
    // 0x1180 give a copy of 0x80 bytes, from offset 0x100 of the run to offset 0 of the region. A
    // run outside the span gives from >= to and copies nothing.
    for (auto& [start, run] : memory.runs) {
        const uint64_t from = std::max<uint64_t>(start, span.start);
        const uint64_t to = std::min<uint64_t>(uint64_t{start} + run.size(), span.end());
        if (from < to) {
            std::memcpy(region->data() + (from - span.start), run.data() + (from - start),
                        static_cast<size_t>(to - from));
        }
        // Wiped whether or not the run touched the span.
        secure_wipe(run.data(), run.size());
    }
    return true;
}

}  // namespace

// Collects the data records in a map by start address and moves them to *memory once the whole
// text has passed, so a refused file leaves *memory empty. Lines are checked in a fixed order
// (type, digits, count, checksum, then the type's own rule), and the first broken rule is the one
// reported.
bool srec_read(std::span<const uint8_t> text, HexMemory* memory, uint32_t* start, HexError* error) {
    memory->runs.clear();
    std::map<uint64_t, std::vector<uint8_t>> placed;
    size_t data_records = 0;
    size_t line_number = 0;
    size_t position = 0;
    bool end_seen = false;
    std::vector<uint8_t> bytes;
    while (position < text.size()) {
        ++line_number;
        // Even an empty line counts as text here; the end record's own line end does not, since
        // position then equals the size and the loop stops.
        if (end_seen) return fail(error, line_number, 1, "text after the end record");
        size_t end = position;
        while (end < text.size() && text[end] != '\n') ++end;
        size_t content_end = end;
        // CR is dropped only as part of CRLF. A CR that ends the file without LF stays in the line
        // and is refused there.
        if (content_end > position && text[content_end - 1] == '\r' && end < text.size()) {
            --content_end;
        }
        const auto line = text.subspan(position, content_end - position);
        position = end < text.size() ? end + 1 : end;
        if (line.size() < 2 || line[0] != 'S') {
            return fail(error, line_number, 1, "an S-record begins with 'S'");
        }
        const char type = static_cast<char>(line[1]);
        const int width = address_bytes(type);
        if (width == 0)
            return fail(error, line_number, 2, "record type is not S0 to S3 or S5 to S9");
        bytes.clear();
        // Digits are checked before their number, so that a stray character is reported with its
        // column rather than as an odd count.
        for (size_t i = 2; i < line.size(); ++i) {
            if (hex_digit_value(static_cast<char>(line[i])) < 0) {
                return fail(error, line_number, i + 1, "not a hexadecimal digit");
            }
        }
        if ((line.size() - 2) % 2 != 0) return fail(error, line_number, 0, "odd number of digits");
        for (size_t i = 2; i + 1 < line.size(); i += 2) {
            bytes.push_back(static_cast<uint8_t>(hex_digit_value(static_cast<char>(line[i])) << 4 |
                                                 hex_digit_value(static_cast<char>(line[i + 1]))));
        }
        // bytes holds count, address, data and checksum, and the count covers everything after
        // itself: an S1 record with 16 data bytes has count 2 + 16 + 1 = 19 and 20 bytes in all.
        // The minimum of width + 2 also keeps the data length below from wrapping.
        if (bytes.size() < static_cast<size_t>(width) + 2 || bytes[0] + 1u != bytes.size()) {
            return fail(error, line_number, 3, "the count does not match the record");
        }
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
        // For S9030000FC the sum is 3 and its complement FC. The reported column is that of the
        // first checksum digit, 9 in this line of 10 characters.
        if (bytes.back() != static_cast<uint8_t>(~sum)) {
            return fail(error, line_number, line.size() - 1, "checksum does not match");
        }
        uint32_t address = 0;
        for (int k = 0; k < width; ++k) address = address << 8 | bytes[1 + k];
        const auto data =
            std::span<const uint8_t>(bytes).subspan(1 + width, bytes.size() - 2 - width);
        if (type == '0') {
            if (line_number != 1) return fail(error, line_number, 2, "S0 header not first");
        } else if (type >= '1' && type <= '3') {
            const uint64_t from = address;
            const uint64_t to = from + data.size();
            // The placed runs never overlap each other, so only the first one at or after from and
            // the one before it can clash. With 16 bytes at 0x100, a record at 0x108 is caught by
            // the second test, as the earlier run ends at 0x110.
            auto next = placed.lower_bound(from);
            if ((next != placed.end() && next->first < to) ||
                (next != placed.begin() &&
                 std::prev(next)->first + std::prev(next)->second.size() > from)) {
                return fail(error, line_number, 0, "data overlaps bytes placed before");
            }
            // A record without data is counted but not placed: an empty entry would make a later
            // record at the same address look like an overlap.
            if (!data.empty())
                placed.emplace_hint(next, from, std::vector<uint8_t>(data.begin(), data.end()));
            ++data_records;
        } else if (type == '5' || type == '6') {
            if (address != data_records) {
                return fail(error, line_number, 0,
                            concat("record count ", address, " but ", data_records,
                                   data_records == 1 ? " data record" : " data records"));
            }
        } else {
            *start = address;
            end_seen = true;
        }
    }
    if (!end_seen)
        return fail(error, line_number == 0 ? 1 : line_number, 0, "no S7, S8 or S9 end record");
    // The map yields the runs in address order, so only the last run written can touch the next
    // one. Records of 16 bytes at 0x1000 and 0x1010 become one run of 32 at 0x1000. A joined
    // record is copied and its source wiped; any other hands over its buffer.
    for (auto& [from, run] : placed) {
        if (!memory->runs.empty()) {
            auto& [last_start, last] = *memory->runs.rbegin();
            if (uint64_t{last_start} + last.size() == from) {
                last.insert(last.end(), run.begin(), run.end());
                secure_wipe(run.data(), run.size());
                continue;
            }
        }
        memory->runs.emplace_hint(memory->runs.end(), static_cast<uint32_t>(from), std::move(run));
    }
    return true;
}

DeviceFileForm device_file_form(const FlashSetup& setup, uint32_t base) {
    DeviceFileForm form{setup.output.format, setup.output.fill, base};
    // The lowest address is read from the first run, so a setup that merges must have a firmware
    // with at least one run.
    if (setup.merges()) form.low = std::min(base, setup.firmware->memory.runs.begin()->first);
    return form;
}

bool image_text_of_device_file(const DeviceFileForm& form, std::string_view content, FlashSpan span,
                               std::string* text, std::string* error) {
    std::vector<uint8_t> region;
    if (!span_bytes(form, content, span, &region, error)) {
        secure_wipe(region.data(), region.size());
        return false;
    }
    StatichexStaticData d;
    const int result = statichex_layout_read(region.data(), region.size(), form.fill, &d);
    bool ok = result == STATICHEX_LAYOUT_OK;
    if (!ok) {
        *error = concat("no static data at ", composed(format_base_address(span.start)),
                        " (result ", result, " of statichex_layout_read)");
    } else {
        // The record sequence GenStaticHexStr writes, from the fields read.
        char setup_id[SETUP_ID_FIELD_SIZE] = {};
        std::memcpy(setup_id, d.setup_id, 4);
        uint8_t stored_uuid[16];
        // The fields read hold the UUID in the reverse of the byte order that hex_write_image is
        // given here: byte 15 goes first.
        for (size_t i = 0; i < 16; ++i) stored_uuid[i] = d.instance_uuid[15 - i];
        std::vector<char> buffer(4096, '\0');
        const int32_t n =
            hex_write_image(buffer.data(), static_cast<int32_t>(buffer.size()),
                            d.has_verifier ? HEX_IMAGE_FIVE_LINE : HEX_IMAGE_THREE_LINE, span.start,
                            static_cast<int32_t>(d.setup_code), setup_id, d.salt, stored_uuid,
                            d.payload, d.payload_length);
        // A result of 0 or less means that no text was written; *text is then left as it was.
        ok = n > 0;
        if (ok)
            text->assign(buffer.data(), static_cast<size_t>(n));
        else
            *error = concat("the static data at ", composed(format_base_address(span.start)),
                            " does not fit one segment");
        secure_wipe(buffer.data(), buffer.size());
        secure_wipe(setup_id, sizeof setup_id);
    }
    // Reached by success and failure alike, after the last use of the fields.
    secure_wipe(&d, sizeof d);
    secure_wipe(region.data(), region.size());
    return ok;
}

bool image_text_of_static_image(const StaticImage& image, std::string* text) {
    char setup_id[SETUP_ID_FIELD_SIZE] = {};
    std::memcpy(setup_id, image.setup_id.data(), image.setup_id.size());
    // hex_write_image takes salt and verifier through one pointer, so they are laid end to end
    // here. The verifier is copied in either case; has_verifier chooses the form of the text
    // below.
    uint8_t block[STATICHEX_LAYOUT_SALT_SIZE + STATICHEX_LAYOUT_VERIFIER_SIZE];
    std::memcpy(block, image.salt.data(), image.salt.size());
    std::memcpy(block + image.salt.size(), image.verifier.data(), image.verifier.size());
    uint8_t stored_uuid[16];
    for (size_t i = 0; i < 16; ++i) stored_uuid[i] = image.uuid[15 - i];
    std::vector<char> buffer(4096, '\0');
    const int32_t n =
        hex_write_image(buffer.data(), static_cast<int32_t>(buffer.size()),
                        image.has_verifier ? HEX_IMAGE_FIVE_LINE : HEX_IMAGE_THREE_LINE,
                        image.base_address, image.setup_code, setup_id, block, stored_uuid,
                        image.payload.data(), image.has_payload ? image.payload_length : 0);
    if (n > 0) text->assign(buffer.data(), static_cast<size_t>(n));
    secure_wipe(buffer.data(), buffer.size());
    secure_wipe(block, sizeof block);
    secure_wipe(setup_id, sizeof setup_id);
    return n > 0;
}

size_t device_file_max_size(const FlashSetup& setup) {
    // A full S3 record of write_srec takes 47 characters, line end included, for 16 data bytes,
    // about 2.94 per byte, which the factor 3 leaves room for.
    return setup.plain() ? IMAGE_MAX_SIZE : static_cast<size_t>(3 * BIN_OUTPUT_MAX);
}

}  // namespace statichex_tool
