/*
 * Holds small helpers for the tool's commands: messages on standard error, input through the os
 * layer, conversion between bytes and hexadecimal text, and the wiping of strings.
 */
#include "tool.h"

#include <cstdarg>
#include <cstdio>

#include "os.h"
#include "platform/platform.h"

void diag(const char* format, ...) {
    std::fputs("statichex: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

bool read_input(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    return os_read_file(path, max_size, out, error);
}

bool stdin_is_terminal() { return os_stdin_is_terminal(); }

void warn_trivial_setup_code() {
    diag("warning: the setup code is one that anyone would try first (all digits equal, "
         "12345678 or 87654321); give each device a random code");
}

std::string hex_upper(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half comes first and a zero half is kept: 0x0A gives 0A, two characters for
        // each byte.
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out) {
    // An odd length is refused before *out is touched; a bad digit further on leaves the bytes
    // read so far in it.
    if (text.size() % 2 != 0) return false;
    out->clear();
    out->reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]);
        const int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

void wipe_string(std::string* text) {
    // Overwritten before clear(), which only sets the length to zero and would leave the
    // characters in memory.
    if (!text->empty()) secure_wipe(text->data(), text->size());
    text->clear();
}
