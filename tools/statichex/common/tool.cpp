#include "common/tool.h"

#include <cstdarg>
#include <cstdio>

#include "os/os.h"
#include "platform/platform.h"

namespace {
thread_local std::vector<std::string>* diag_copy = nullptr;
}  // namespace

void diag(const char* format, ...) {
    std::fputs("statichex: ", stderr);
    va_list args;
    va_start(args, format);
    if (diag_copy != nullptr) {
        va_list again;
        va_copy(again, args);
        const int size = std::vsnprintf(nullptr, 0, format, again);
        va_end(again);
        if (size >= 0) {
            std::string line(static_cast<size_t>(size) + 1, '\0');
            va_copy(again, args);
            std::vsnprintf(line.data(), line.size(), format, again);
            va_end(again);
            line.pop_back();
            diag_copy->push_back(std::move(line));
        }
    }
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

bool tool_output_failed() { return std::ferror(stdout) != 0 || std::ferror(stderr) != 0; }

void diag_copy_to(std::vector<std::string>* copy) { diag_copy = copy; }

bool read_input(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    if (path == "-" && os_stdin_is_terminal()) {
        out->clear();
        *error = "standard input is a terminal, not a file: name the file, or send it in with "
                 "'< FILE' or a pipe";
        return false;
    }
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
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

namespace {
// The length of the well-formed UTF-8 sequence at text[i] (overlong forms,
// surrogates and code points above U+10FFFF are not), or 0.
size_t utf8_sequence_length(const std::string& text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, point = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = point << 6 | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}
}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (const size_t n = c >= 0x80 ? utf8_sequence_length(text, i) : 0; n > 0) {
            out.append(text, i, n);  // JSON text is UTF-8: a name outside ASCII stays readable
            i += n - 1;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        }
    }
    return out + "\"";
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
    if (!text->empty()) secure_wipe(text->data(), text->size());
    text->clear();
}
