// SPDX-License-Identifier: MIT
// How the tool tells its user what happened: the exit statuses scripts
// branch on, and the one reporter every message goes through.
//
// The convention: a helper never prints. It returns bool (false on failure)
// and fills a std::string* error with a reason that names no command; a
// subcommand's run_* (or the steps it owns) prints that reason through its
// Reporter, which adds "statichex: CMD: ". A place in a file is written
// source_place(FILE, LINE, COLUMN) inside the reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace statichex_tool {

// The tool's exit statuses: scripts branch on these.
enum : int {
    EXIT_SUCCESS_CODE = 0,
    EXIT_CHECK_FAILED = 1,      // the input was read, but a check of it failed
    EXIT_BAD_INPUT = 2,         // bad usage, unreadable or malformed input, a refused request
    EXIT_INTERNAL_FAILURE = 3,  // the machine failed the tool: the random source, memory
    EXIT_INTERRUPTED = 130,
};

// What a message shows in the place of a value shaped like a setup code.
constexpr char HIDDEN_VALUE[] = "[a value that may be a setup code, not shown]";

// text with each value shaped like a setup code replaced by HIDDEN_VALUE:
// 8 digits, or 3, 2 and 3 digits joined by '-' or blanks, standing alone
// (not part of a longer number or a word, of a hexadecimal value such as
// 0x00030000, or of a UUID's dash-joined groups).
std::string without_setup_codes(std::string_view text);

// A value the tool did not write, as a piece of a message: a path, a CSV
// cell, an argument, an operating system's text. concat shows it with every
// value shaped like a setup code hidden (without_setup_codes).
struct RedactedPiece {
    std::string_view text;
};
inline RedactedPiece redacted(std::string_view value) { return {value}; }

// Text the tool wrote itself, as a piece of a message: a helper's reason
// (already built with concat), a name or form from the tool's own tables.
// concat takes it as it is.
struct ComposedPiece {
    std::string_view text;
};
inline ComposedPiece composed(std::string_view text) { return {text}; }

// Takes the os/ layer's reason into the tool's own text: its words, the
// path it concerns and the system's message, with each code-shaped value
// hidden. The one filter over a whole text, where a reason the tool did not
// wholly write comes in; returns false, for `return os_reason(error);`.
bool os_reason(std::string* error);

// A message's text from its pieces, in order: literal text, the tool's
// constant strings (const char*) and characters as they are, integers in decimal, redacted(value)
// with its code-shaped parts hidden, composed(text) as it is. A std::string or string_view piece
// does not compile: each value that goes into a message says where it came
// from, so
// that the redaction touches the values and never the tool's own words.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string text;
    const auto append = [&text](const auto& piece) {
        using T = std::remove_cvref_t<decltype(piece)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, bool>) {
            text += std::to_string(piece);
        } else if constexpr (std::is_same_v<T, char>) {
            text.push_back(piece);
        } else if constexpr ((std::is_array_v<T> &&
                              std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
                             std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
            text.append(piece);
        } else if constexpr (std::is_same_v<T, RedactedPiece>) {
            text += without_setup_codes(piece.text);
        } else if constexpr (std::is_same_v<T, ComposedPiece>) {
            text.append(piece.text);
        } else {
            static_assert(std::is_same_v<T, RedactedPiece>,
                          "a message piece is literal text, an integer, redacted(value) or "
                          "composed(text)");
        }
    };
    (append(pieces), ...);
    return text;
}

// "FILE:LINE:COLUMN", "FILE:LINE" when column is 0, "FILE" when line is 0:
// the form every message that points into a file uses; the file's name is
// redacted, the result is composed text.
std::string source_place(std::string_view file, size_t line = 0, size_t column = 0);

// What a message is, for a host that sorts them: an error, a note
// (Reporter::note, which may be a warning about a place in a file) or a
// warning (Reporter::warning).
enum class ReportKind { error, note, warning };

// The voice of one subcommand. Every line goes to standard error as one
// write, "statichex: CMD: " first (just "statichex: " without a command).
// The message is shown as given: its values were redacted where concat put
// them in, so that a code typed in the place of a path, or a path that
// holds one, is never repeated, and the tool's own words stay whole. While
// a host's sink is set (send_reports_to), the line goes to the sink instead.
class Reporter {
   public:
    explicit Reporter(std::string_view command = {}) : command_(command) {}

    void error(std::string_view message) const;
    // A message that is no error, in the same form: what the command did
    // on the way ("removed 3 temporary files ..."), or a warning about a
    // place in a file, which comes first ("devices.csv:4:12: warning: ...").
    void note(std::string_view message) const { emit_line(ReportKind::note, message); }
    // "statichex: CMD: warning: message".
    void warning(std::string_view message) const;
    // Writes text to standard output and flushes it. Returns false when
    // either fails; the caller reports it and ends with EXIT_BAD_INPUT, as
    // for any lost output.
    [[nodiscard]] bool print(std::string_view text) const;

    std::string_view command() const { return command_; }

   private:
    void emit_line(ReportKind kind, std::string_view message) const;

    std::string_view command_;
};

// Whether a write to standard output or standard error has failed so far
// (a reader that went away, a full disk): the streams keep the failure, so
// it is seen however long ago it happened. Output still buffered counts
// once a flush has failed. A command whose output was lost exits 2 (130
// after an interrupt stays); batch first finishes its records. Safe from
// any thread.
bool tool_output_failed();

// A host that runs commands in-process (the Python module) and takes their
// messages itself: take() receives each message of every thread, without
// the "statichex: " prefix and with code-shaped values hidden, in place of
// the line on standard error. It may be called from several threads at
// once, so it guards what it fills.
class ReportSink {
   public:
    virtual void take(ReportKind kind, std::string_view message) = 0;

   protected:
    ~ReportSink() = default;
};

// While set (not null), every message goes to *sink and none to standard
// error. Set it before a command starts its threads and clear it after
// they have all ended: a message of a thread still running would reach a
// sink that is gone.
void send_reports_to(ReportSink* sink);

}  // namespace statichex_tool
