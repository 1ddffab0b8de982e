// SPDX-License-Identifier: MIT
#include "statichex/common/report.h"

#include <atomic>
#include <cstdio>

#include "statichex/common/secrets.h"
#include "statichex/os/os.h"

namespace statichex_tool {

namespace {

std::atomic<ReportSink*> report_sink{nullptr};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_character(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a setup code's shape at text[i]: 8 digits, or 3, 2 and 3
// digits joined by '-' or a blank; 0 if none starts there.
size_t code_shape_at(std::string_view text, size_t i) {
    const auto digits = [&](size_t at, size_t n) {
        if (text.size() - at < n) return false;
        for (size_t k = at; k < at + n; ++k) {
            if (!is_digit(text[k])) return false;
        }
        return true;
    };
    if (digits(i, 8)) return 8;
    if (digits(i, 3) && text.size() - i >= 10 && (text[i + 3] == '-' || text[i + 3] == ' ') &&
        text[i + 6] == text[i + 3] && digits(i + 4, 2) && digits(i + 7, 3)) {
        return 10;
    }
    return 0;
}

// The end of every message: hands the message to an in-process host, or
// writes the whole line in one call.
void emit(ReportKind kind, std::string_view message) {
    std::string shown(message);
    if (ReportSink* sink = report_sink.load()) {
        sink->take(kind, shown);
        return;
    }
    shown.insert(0, "statichex: ");
    shown.push_back('\n');
    os_write_error_line(shown);
}

}  // namespace

std::string without_setup_codes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        // A shape counts only standing alone: not within a longer number, a
        // word, a hexadecimal value (0x00030000) or a UUID's groups.
        const bool starts_alone = i == 0 || (!is_word_character(text[i - 1]) && text[i - 1] != '-');
        const size_t n = starts_alone ? code_shape_at(text, i) : 0;
        const size_t end = i + n;
        if (n > 0 && (end == text.size() || (!is_word_character(text[end]) && text[end] != '-'))) {
            out += HIDDEN_VALUE;
            i = end;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

bool os_reason(std::string* error) {
    *error = without_setup_codes(*error);
    return false;
}

std::string source_place(std::string_view file, size_t line, size_t column) {
    if (line == 0) return concat(redacted(file));
    if (column == 0) return concat(redacted(file), ':', line);
    return concat(redacted(file), ':', line, ':', column);
}

void Reporter::error(std::string_view message) const { emit_line(ReportKind::error, message); }

void Reporter::emit_line(ReportKind kind, std::string_view message) const {
    std::string line = command_.empty() ? std::string(message)
                                        : concat(composed(command_), ": ", composed(message));
    emit(kind, line);
    wipe_string(&line);
}

void Reporter::warning(std::string_view message) const {
    std::string line = command_.empty()
                           ? concat("warning: ", composed(message))
                           : concat(composed(command_), ": warning: ", composed(message));
    emit(ReportKind::warning, line);
    wipe_string(&line);
}

bool Reporter::print(std::string_view text) const {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

bool tool_output_failed() { return std::ferror(stdout) != 0 || std::ferror(stderr) != 0; }

void send_reports_to(ReportSink* sink) { report_sink.store(sink); }

}  // namespace statichex_tool
