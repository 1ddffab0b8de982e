// SPDX-License-Identifier: MIT
#include "statichex/firmware/read_back.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/platform.h"
#include "statichex/common/report.h"
#include "statichex/common/secrets.h"
#include "statichex/firmware/firmware_hex.h"
#include "statichex/firmware/flash_options.h"
#include "statichex/image/request_values.h"
#include "statichex/os/os.h"
#include "statichex_layout.h"

namespace statichex_tool {

namespace {

// Scans the whole content, not just the first byte: a bin dump may happen to begin with 0x3A, the
// code of ':', but a single 0x00 or 0xFF byte further on marks it as binary. A tab also counts as
// binary.
bool looks_like_hex_text(std::string_view content) {
    if (content.empty() || content[0] != ':') return false;
    return std::all_of(content.begin(), content.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u == '\n' || u == '\r' || (u >= 0x20 && u < 0x7F);
    });
}

// Gives the end of decode_dump's message, where "there" is the base address. The default case
// takes every code not listed, so this must be called only for a result other than
// STATICHEX_LAYOUT_OK.
const char* layout_fault(int result) {
    switch (result) {
        case STATICHEX_LAYOUT_NO_DATA:
            return "the dump holds fewer than the 8 bytes of the setup code and setup ID there";
        case STATICHEX_LAYOUT_SETUP_CODE:
            return "the setup code there is not a number of 8 digits";
        case STATICHEX_LAYOUT_SETUP_ID:
            return "the setup ID there is not 1 to 4 characters followed by zero bytes";
        case STATICHEX_LAYOUT_INCOMPLETE:
            return "a field there is incomplete (the dump ends inside it, or a payload has no "
                   "verifier)";
        case STATICHEX_LAYOUT_PAYLOAD_LENGTH:
            return "the payload length there is not between 1 and 767";
        default:
            return "bytes outside the static-data fields are not erased";
    }
}

// The region from the base: as many bytes as the largest static data
// spans, or fewer where the dump ends. Bytes a HEX dump does not define
// read as erased, as the flash they stand for.
bool region_of_dump(const std::string& path, std::string_view content, const DumpOptions& o,
                    std::vector<uint8_t>* region, std::string* error) {
    // A format named by the user wins; the content is examined only under detect.
    const bool hex = o.format == DumpFormat::hex ||
                     (o.format == DumpFormat::detect && looks_like_hex_text(content));
    if (hex) {
        FirmwareHex dump;
        HexError hex_error;
        const bool read = firmware_hex_read(
            std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), &dump,
            &hex_error);
        if (read) {
            // Computed in 64 bits and cut at the end of the 32-bit address space, so a base of
            // 0xFFFFFF00 gives a region of 256 bytes instead of a wrapped end.
            const uint64_t end =
                std::min<uint64_t>(uint64_t{o.base} + STATICHEX_LAYOUT_SPAN_MAX, 1ull << 32);
            region->assign(static_cast<size_t>(end - o.base), o.erased);
            for (const auto& [start, bytes] : dump.memory.runs) {
                // Copies only the part of the run that meets the region. With base 0x30000, a run
                // of 0x20 bytes at 0x2FFF0 gives from 0x30000 and to 0x30010: its last 16 bytes
                // land at region offset 0. A run wholly outside gives from >= to and is skipped,
                // so a dump with nothing near the base yields an all-erased region, left to the
                // layout reader to judge.
                const uint64_t from = std::max<uint64_t>(start, o.base);
                const uint64_t to = std::min<uint64_t>(uint64_t{start} + bytes.size(), end);
                if (from < to) {
                    std::memcpy(region->data() + (from - o.base), bytes.data() + (from - start),
                                static_cast<size_t>(to - from));
                }
            }
        } else {
            *error = concat(composed(source_place(path, hex_error.line, hex_error.column)), ": ",
                            composed(hex_error.rule));
        }
        // Wiped whether or not the read succeeded, since a failed read may have stored runs before
        // it stopped.
        for (auto& [start, bytes] : dump.memory.runs) secure_wipe(bytes.data(), bytes.size());
        return read;
    }
    const uint32_t start = o.dump_start.value_or(o.base);
    // The first test keeps the unsigned subtraction from wrapping; the second asks for at least
    // one byte at the base, and so refuses an empty dump. With start 0x20000 and base 0x30000, a
    // dump of 0x10000 bytes ends just short and 0x10001 bytes are the least accepted.
    if (o.base < start || o.base - start >= content.size()) {
        *error = concat(redacted(path), ": the dump of ", content.size(),
                        content.size() == 1 ? " byte from " : " bytes from ",
                        composed(format_base_address(start)), " does not reach the base address ",
                        composed(format_base_address(o.base)));
        return false;
    }
    const size_t offset = o.base - start;
    const size_t n = std::min<size_t>(content.size() - offset, STATICHEX_LAYOUT_SPAN_MAX);
    region->assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                   content.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return true;
}

// The spans the static data in region may have, the largest first: that of
// the payload length stored at 0x310 when it is one, then the five-line
// form's (which a three-line image passes too, its verifier block erased). A device's flash goes on
// past its static data (the firmware may begin right behind its last field), so the reader is given
// one span at a time and reads nothing past it; the first that checks is
// the static data's. A wrong guess cannot pass: the setup fields, the
// verifier and the exchanges are checked after.
std::vector<size_t> candidate_spans(const std::vector<uint8_t>& region) {
    std::vector<size_t> spans;
    // A region that ends before the payload offset holds no payload byte, so its length field is
    // not consulted.
    if (region.size() >= STATICHEX_LAYOUT_PAYLOAD_OFFSET) {
        const uint32_t length =
            statichex_layout_u32(region.data() + STATICHEX_LAYOUT_PAYLOAD_LENGTH_OFFSET);
        // An erased length field reads as 0xFFFFFFFF or 0 and fails the range test, which also
        // comes before the span is computed from it. A payload that runs past the end of the
        // region gives no candidate.
        if (length >= 1 && length <= STATICHEX_LAYOUT_PAYLOAD_MAX &&
            STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(length) <= region.size()) {
            spans.push_back(STATICHEX_LAYOUT_SPAN_WITH_PAYLOAD(length));
        }
    }
    // A three-line image reads as well with the five-line span (its verifier
    // block erased); the 8 bytes alone only where the dump is shorter.
    spans.push_back(std::min<size_t>(region.size(), STATICHEX_LAYOUT_SPAN_FIVE_LINE));
    return spans;
}

// Copies every value out of d, so it has to run before decode_dump wipes d and the region. Salt,
// verifier, UUID and payload are set only when their flag is, so a reader of the image must look
// at has_verifier and has_payload first.
void fill_image(const StatichexStaticData& d, uint32_t base, StaticImage* image) {
    image->base_address = base;
    image->setup_code = static_cast<int32_t>(d.setup_code);
    std::memcpy(image->setup_id.data(), d.setup_id, image->setup_id.size());
    // Assigned, not appended, so ranges left from an earlier use of image are dropped. The blocks
    // added below start at their own offsets, which keeps any gap between them out of the ranges.
    image->ranges = {{base, STATICHEX_LAYOUT_SPAN_THREE_LINE}};
    image->has_verifier = d.has_verifier != 0;
    if (image->has_verifier) {
        std::memcpy(image->salt.data(), d.salt, image->salt.size());
        std::memcpy(image->verifier.data(), d.verifier, image->verifier.size());
        image->ranges.push_back({base + STATICHEX_LAYOUT_SALT_OFFSET,
                                 STATICHEX_LAYOUT_SPAN_FIVE_LINE - STATICHEX_LAYOUT_SALT_OFFSET});
    }
    image->has_payload = d.has_payload != 0;
    if (image->has_payload) {
        std::memcpy(image->uuid.data(), d.instance_uuid, image->uuid.size());
        image->payload_length = d.payload_length;
        image->payload.assign(d.payload, d.payload + d.payload_length);
        // One range covers everything from the UUID to the payload's last byte, the length field
        // included.
        image->ranges.push_back(
            {base + STATICHEX_LAYOUT_UUID_OFFSET,
             STATICHEX_LAYOUT_PAYLOAD_OFFSET - STATICHEX_LAYOUT_UUID_OFFSET + d.payload_length});
    }
}

}  // namespace

// Binds the options to strings by reference, as add_flash_options does; lead is put before each
// help text.
void add_dump_options(CLI::App* command, DumpArguments* arguments, const std::string& lead) {
    command->add_option("--base", arguments->base,
                        lead + "the static data's base address, hexadecimal");
    command->add_option("--dump-start", arguments->dump_start,
                        lead + "the address of a bin dump's first byte (default: --base)");
    command->add_option("--erased", arguments->erased,
                        lead + "what an unwritten byte reads as (default 0xFF)");
    command->add_option("--dump-format", arguments->dump_format,
                        lead + "hex or bin (default: Intel HEX when the file is text that begins "
                               "with ':', else bin)");
}

// Options left empty keep the values *d came with. Whether the dump reaches the base is not tested
// here, as that takes the content's size; region_of_dump does it.
bool read_dump_arguments(const DumpArguments& a, const char* mode, DumpOptions* d,
                         std::string* error) {
    if (a.base.empty()) {
        *error = concat(mode, " needs --base, the static data's address in the dump");
        return false;
    }
    if (!parse_base_address(a.base, &d->base)) {
        *error = "--base must be 1 to 8 hexadecimal digits, with or without 0x";
        return false;
    }
    if (!a.dump_start.empty()) {
        uint32_t start = 0;
        if (!parse_base_address(a.dump_start, &start)) {
            *error = "--dump-start must be 1 to 8 hexadecimal digits, with or without 0x";
            return false;
        }
        d->dump_start = start;
    }
    if (!a.erased.empty() && !parse_erased_value(a.erased, &d->erased)) {
        *error = "--erased must be one byte: 0xFF, 0x00, or 0 to 255";
        return false;
    }
    if (!a.dump_format.empty() && !parse_dump_format(a.dump_format, &d->format)) {
        *error = "--dump-format must be hex or bin";
        return false;
    }
    // Comes after both options are read. Under detect the format is known only from the content,
    // so this refuses an explicit hex alone.
    if (d->dump_start && d->format == DumpFormat::hex) {
        *error = "--dump-start applies to a bin dump only (a HEX dump holds its addresses)";
        return false;
    }
    return true;
}

// Detection has no name of its own: it is chosen by leaving the option out. *format is unchanged
// on false.
bool parse_dump_format(const std::string& text, DumpFormat* format) {
    if (text == "hex")
        *format = DumpFormat::hex;
    else if (text == "bin")
        *format = DumpFormat::bin;
    else
        return false;
    return true;
}

ImageLoad load_dump(const std::string& path, const DumpOptions& options, StaticImage* image,
                    std::string* error) {
    if (os_file_kind(path) != OsFileKind::regular) {
        *error =
            concat(redacted(path), ": not a regular file (a dump is read only from a regular file, "
                                   "never from a link, a FIFO or a device)");
        return ImageLoad::unreadable;
    }
    std::string content;
    if (!os_read_file(path, DUMP_FILE_MAX, &content, error) && !os_reason(error)) {
        return ImageLoad::unreadable;
    }
    const ImageLoad load = decode_dump(path, content, options, image, error);
    // The result is held in load so that the raw dump is wiped whatever decode_dump returned.
    wipe_string(&content);
    return load;
}

// Works on content already in memory; name serves only the messages. unreadable means that no
// region could be taken from the dump, bad_layout that the region's bytes are not valid static
// data.
ImageLoad decode_dump(const std::string& name, std::string_view content, const DumpOptions& options,
                      StaticImage* image, std::string* error) {
    std::vector<uint8_t> region;
    if (!region_of_dump(name, content, options, &region, error)) {
        secure_wipe(region.data(), region.size());
        return ImageLoad::unreadable;
    }
    StatichexStaticData d;
    int result = STATICHEX_LAYOUT_NO_DATA;
    bool first = true;
    // candidate_spans returns at least one size, so the reader runs at least once and result never
    // keeps its initial value unexamined.
    for (const size_t size : candidate_spans(region)) {
        const int r = statichex_layout_read(region.data(), size, options.erased, &d);
        // Keeps the first candidate's fault unless a later one succeeds. If the span guessed from
        // the payload length fails and the five-line span passes, the result is OK; if both fail,
        // the message tells the fault of the larger span.
        if (first || r == STATICHEX_LAYOUT_OK) result = r;
        first = false;
        // Each read is given the same d, so the loop must stop at the success for d to hold that
        // candidate's fields.
        if (r == STATICHEX_LAYOUT_OK) break;
    }
    // image is written only on success, and before the wipes below destroy what it is copied from.
    if (result == STATICHEX_LAYOUT_OK) fill_image(d, options.base, image);
    secure_wipe(&d, sizeof d);
    secure_wipe(region.data(), region.size());
    if (result != STATICHEX_LAYOUT_OK) {
        *error = concat(redacted(name), ": no static data at ",
                        composed(format_base_address(options.base)), ": ",
                        composed(layout_fault(result)));
        return ImageLoad::bad_layout;
    }
    return ImageLoad::ok;
}

}  // namespace statichex_tool
