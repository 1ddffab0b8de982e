// SPDX-License-Identifier: MIT
// The static data read back from a device: a flash dump, as a programmer
// reads it, checked where the static data lies as the firmware's own reader
// (statichex_layout.h) checks it, with the same result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "statichex/image/static_image.h"

namespace CLI {
class App;
}

namespace statichex_tool {

// The largest dump read: the flash of the devices such a tool programs.
constexpr size_t DUMP_FILE_MAX = 64u << 20;

enum class DumpFormat {
    detect,  // Intel HEX when the file is ASCII text that begins with ':', else raw binary
    hex,
    bin,
};

struct DumpOptions {
    uint32_t base = 0;                   // the static data's base address
    std::optional<uint32_t> dump_start;  // a bin dump's first address (default: base)
    uint8_t erased = 0xFF;               // what a byte no record wrote reads as
    DumpFormat format = DumpFormat::detect;
};

// The options that say how to read a dump, as given: --base, --dump-start,
// --erased, --dump-format.
struct DumpArguments {
    std::string base;
    std::string dump_start;
    std::string erased;
    std::string dump_format;
    bool given() const {
        return !base.empty() || !dump_start.empty() || !erased.empty() || !dump_format.empty();
    }
};

// Registers them on command, each help text after lead ("With --read-back: ").
void add_dump_options(CLI::App* command, DumpArguments* arguments, const std::string& lead);

// The options read; --base is required (mode names what needs it in the
// message). false with the message in *error.
[[nodiscard]] bool read_dump_arguments(const DumpArguments& arguments, const char* mode,
                                       DumpOptions* options, std::string* error);

// "hex", "bin"; false for anything else.
[[nodiscard]] bool parse_dump_format(const std::string& text, DumpFormat* format);

// Reads the dump at path (a regular file only: a link, a FIFO or a device
// is refused at once, never waited on; at most DUMP_FILE_MAX bytes) and the
// static data at options.base from it into *image, the form (three or five
// lines, payload) told from what the dump holds: a field all of erased
// bytes was never written. Returns ok, unreadable (the file, or a HEX dump
// that is malformed: *error "PATH[:LINE]: ...") or bad_layout (*error "PATH:
// no static data at BASE: reason"). Every byte read is wiped before return.
[[nodiscard]] ImageLoad load_dump(const std::string& path, const DumpOptions& options,
                                  StaticImage* image, std::string* error);

// The same for a dump's content already read; name is how messages call it.
[[nodiscard]] ImageLoad decode_dump(const std::string& name, std::string_view content,
                                    const DumpOptions& options, StaticImage* image,
                                    std::string* error);

}  // namespace statichex_tool
