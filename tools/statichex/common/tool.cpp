/*
 * Writes the tool's messages to standard error with setup-code shapes hidden, and holds helpers
 * for input, hexadecimal and JSON text, and wiping. A message passes through diag, which formats
 * it, filters it with without_setup_codes, wipes the unfiltered text, and then hands the filtered
 * text to the calling thread's copy list, if one is set, and to standard error. That list pointer
 * is the one variable kept here between calls.
 */
#include "common/tool.h"

#include <cstdarg>
#include <cstdio>

#include "os/os.h"
#include "platform/platform.h"

namespace statichex_tool {

namespace {
// Points to a vector the caller owns: it must outlive each diag call on this thread until
// diag_copy_to is given null or another vector.
thread_local std::vector<std::string>* diag_copy = nullptr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a setup code's shape at text[i]: 8 digits, or 3, 2 and 3
// digits joined by '-' or a blank; 0 if none starts there.
size_t code_shape_at(std::string_view text, size_t i) {
    const auto digits = [&](size_t at, size_t n) {
        // The subtraction needs at <= text.size(), or it would wrap round to a huge count; the
        // callers keep to that.
        if (text.size() - at < n) return false;
        for (size_t k = at; k < at + n; ++k) {
            if (!is_digit(text[k])) return false;
        }
        return true;
    };
    if (digits(i, 8)) return 8;
    // The test for 10 remaining characters comes before text[i + 3] and text[i + 6] are read and
    // before the later digit groups are tried. Both separators must be the same: "123-45-678"
    // matches, "123-45 678" does not.
    if (digits(i, 3) && text.size() - i >= 10 && (text[i + 3] == '-' || text[i + 3] == ' ') &&
        text[i + 6] == text[i + 3] && digits(i + 4, 2) && digits(i + 7, 3)) {
        return 10;
    }
    return 0;
}

}  // namespace

std::string without_setup_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A shape counts only standing alone: not within a longer number, a
        // word, a hexadecimal value (0x00030000) or a UUID's groups.
        const bool starts_alone = i == 0 || (!is_word_character(text[i - 1]) && text[i - 1] != '-');
        // In "0x00030000" the eight digits follow an 'x', so no shape is looked for there. In
        // "123456789" a shape is found at 0 but a 9 follows it, and from index 1 on a digit stands
        // before, so the number is copied whole.
        const size_t n = starts_alone ? code_shape_at(text, i) : 0;
        const size_t end = i + n;
        if (n > 0 && (end == text.size() || (!is_word_character(text[end]) && text[end] != '-'))) {
            out += HIDDEN_VALUE;
            // The neighbour tests read text, not out, so in "12345678 12345678" the second value
            // is still seen after a blank and replaced too.
            i = end;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

void diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The text is formatted twice, first to measure it and then to write it. The first vsnprintf
    // uses up args, so the second needs its own copy.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // One character more than the length, for the terminating zero vsnprintf writes; the resize
    // below drops it. A negative length, a formatting failure, gives an empty message.
    std::string message(length > 0 ? static_cast<size_t>(length) + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size(), format, again);
    va_end(again);
    message.resize(length > 0 ? static_cast<size_t>(length) : 0);
    std::string shown = without_setup_codes(message);
    // The unfiltered text may hold a code typed by the user, so it is wiped as soon as the
    // filtered copy exists.
    wipe_string(&message);
    if (diag_copy != nullptr) diag_copy->push_back(shown);
    shown = "statichex: " + shown + "\n";
    std::fputs(shown.c_str(), stderr);
}

bool tool_output_failed() { return std::ferror(stdout) != 0 || std::ferror(stderr) != 0; }

void diag_copy_to(std::vector<std::string>* copy) { diag_copy = copy; }

bool read_input(const std::string& path, size_t max_size, std::string* out, std::string* error) {
    if (path == "-" && os_stdin_is_terminal()) {
        // Emptied so that earlier contents of *out cannot be taken for the input.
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
        // High half first: 0x3F gives '3', then 'F'.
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
    // The caller's i lies inside text, so the subtraction cannot wrap; a sequence cut off by the
    // end of the text is refused before its bytes are read.
    if (text.size() - i < length) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = point << 6 | (byte(i + k) & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // ED A0 80 yields 0xD800, long enough for three bytes but a surrogate, so json_string escapes
    // its bytes one at a time.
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
            // The loop's own ++i steps over the last byte of the sequence.
            i += n - 1;
        } else {
            // Backslash, 'u', four digits and the terminating zero take 7 of the 8 bytes, as c is
            // at most 0xFF.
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
    // Wiped before clear(), which sets the length to 0 but need not overwrite the characters.
    if (!text->empty()) secure_wipe(text->data(), text->size());
    text->clear();
}

// Not inlined, so that its array lies below the caller's frame, over the
// frames of the calls the caller made; secure_wipe cannot be optimised
// away, so neither can the array.
[[gnu::noinline]] void scrub_stack() {
    unsigned char area[STACK_SCRUB_SIZE];
    secure_wipe(area, sizeof area);
}

}  // namespace statichex_tool
