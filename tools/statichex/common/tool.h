// Shared helpers of the statichex tool: exit codes, diagnostics, file input,
// hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace statichex_tool {

// The tool's exit codes: scripts branch on these.
enum : int {
    EXIT_SUCCESS_CODE = 0,
    EXIT_CHECK_FAILED = 1,  // the input was read, but a check of it failed
    EXIT_BAD_INPUT = 2,     // bad usage, unreadable or malformed input, a refused request
    EXIT_INTERRUPTED = 130,
};

// The format checks of diag's arguments. MinGW's GCC checks "printf" against
// msvcrt.dll's old printf, which lacks %zu; the Windows tool is built with
// MinGW-w64's C99 printf (__USE_MINGW_ANSI_STDIO), checked as gnu_printf.
#if defined(__MINGW32__)
#define STATICHEX_PRINTF_FORMAT gnu_printf
#else
#define STATICHEX_PRINTF_FORMAT printf
#endif

// Writes "statichex: <message>" and a line end to standard error, as one
// write, with every value shaped like a setup code (without_setup_codes)
// replaced: a code typed in the place of a path, or a path that holds one,
// is never repeated, whichever message would carry it.
[[gnu::format(STATICHEX_PRINTF_FORMAT, 1, 2)]] void diag(const char* format, ...);

// What a message shows in the place of a value shaped like a setup code.
constexpr char HIDDEN_VALUE[] = "[a value that may be a setup code, not shown]";

// text with each value shaped like a setup code replaced by HIDDEN_VALUE:
// 8 digits, or 3, 2 and 3 digits joined by '-' or blanks, standing alone
// (not part of a longer number or a word, of a hexadecimal value such as
// 0x00030000, or of a UUID's dash-joined groups).
std::string without_setup_codes(std::string_view text);

// Whether a write to standard output or standard error has failed so far
// (a reader that went away, a full disk): the streams keep the failure, so
// it is seen however long ago it happened. Output still buffered counts
// once a flush has failed. A command whose output was lost exits 2 (130
// after an interrupt stays); batch first finishes its records. Safe from
// any thread.
bool tool_output_failed();

// While set (not null), diag also appends each message of the calling
// thread, without the "statichex: " prefix, to *copy: a host that runs a
// command in-process (the Python module) puts a refusal's reasons into its
// own error as well. Other threads' messages are not copied.
void diag_copy_to(std::vector<std::string>* copy);

// Reads a whole file ("-" is standard input) into *out. Refuses files larger
// than max_size bytes, so that a wrong argument (a device node, a huge file)
// cannot exhaust memory. Refuses "-" when standard input is a terminal, with
// how to give the input in *error, where the read would wait without a
// word. On failure returns false with a reason in *error.
[[nodiscard]] bool read_input(const std::string& path, size_t max_size, std::string* out,
                              std::string* error);

// Uppercase hexadecimal digits of bytes, two per byte.
std::string hex_upper(std::span<const uint8_t> bytes);

// A JSON string literal of text: quotes and backslashes escaped, well-formed
// UTF-8 as it stands, control characters and any other byte as \u00XX (a
// byte of a name that is not UTF-8 cannot make the JSON invalid).
std::string json_string(const std::string& text);

// Decodes hexadecimal digits of either case, two per byte. Returns false for
// an odd count or any other character.
[[nodiscard]] bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>* out);

// Whether standard input is a terminal, where a command that reads it would
// otherwise wait without a word.
bool stdin_is_terminal();

// Warns on standard error that a setup code is one anyone would try first;
// the code itself is never shown.
void warn_trivial_setup_code();

// Wipes a string's characters before it goes away (setup codes, images).
void wipe_string(std::string* text);

// Wipes the STACK_SCRUB_SIZE bytes of stack below the caller's frame, where
// the calls it has just made (an image's check, free(), the library's
// entry) may have saved registers holding a setup code. Called between
// rows, in the frame that loops over them.
constexpr size_t STACK_SCRUB_SIZE = 16u << 10;
void scrub_stack();

}  // namespace statichex_tool
