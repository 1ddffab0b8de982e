// SPDX-License-Identifier: MIT
#include "statichex/run/progress.h"

#include <charconv>
#include <cstdio>

#include "statichex/common/report.h"
#include "statichex/os/os.h"

namespace statichex_tool {

// Turns a batch's running counts into one line on standard error and, when a host has published a
// ProgressCounts, into its atomics too. Each show stores the counts first, then derives rates from
// the elapsed time and writes either a redrawn bar or a plain log line. The published pointer is
// shared by every Progress and must be set before one is constructed, since only the constructor
// stores the total.
std::string fixed_point(double value, int digits) {
    // Room for any double in fixed notation (up to 309 integer digits).
    char text[400];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(text, end) : std::string();
}

namespace {

// "M:SS", the minutes as many digits as they take.
std::string duration(double seconds) {
    // Rounded before the split into minutes, so 59.6 seconds gives 1:00 and not 0:60.
    const long s = static_cast<long>(seconds + 0.5);
    const long rest = s % 60;
    return concat(s / 60, ":", rest < 10 ? "0" : "", rest);
}

std::atomic<ProgressCounts*> published{nullptr};

}  // namespace

// Only the pointer is kept: counts must outlive its publication.
void publish_progress_to(ProgressCounts* counts) { published.store(counts); }

Progress::Progress(size_t total, bool quiet)
    : total_(total), quiet_(quiet || total == 0), terminal_(os_stderr_is_terminal()) {
    if (ProgressCounts* counts = published.load()) counts->total.store(total);
}

void Progress::show(size_t rows, size_t images, size_t failed, bool final) {
    if (ProgressCounts* counts = published.load()) {
        counts->rows.store(rows);
        counts->images.store(images);
        counts->failed.store(failed);
    }
    // Also keeps a total of zero from the divisions below, as the constructor makes such a run
    // quiet.
    if (quiet_) return;
    const double seconds = elapsed();
    const double rate = seconds > 0 ? static_cast<double>(images) / seconds : 0;
    const double row_rate = seconds > 0 ? static_cast<double>(rows) / seconds : 0;
    // Goes by rows, since failed rows use up work too: 40 of 100 rows in 20 seconds leave 30
    // seconds. rows must not exceed total_, or the unsigned difference wraps.
    const double left = row_rate > 0 ? static_cast<double>(total_ - rows) / row_rate : 0;
    const std::string failures = failed > 0 ? concat(", ", failed, " failed") : std::string();
    std::string line;
    if (terminal_) {
        constexpr size_t width = 30;
        const size_t filled = images * width / total_;
        line = concat("\r", images, "/", total_, " [", composed(std::string(filled, '#')),
                      composed(std::string(width - filled, '.')), "]", composed(failures), " ",
                      composed(fixed_point(rate, 1)), " images/s, ", composed(duration(left)),
                      " left ", final ? "\n" : "");
    } else {
        // Plain lines at each tenth of the run, for logs, and one at the end.
        const size_t tenth = rows * 10 / total_;
        // With 50 rows, 5 to 9 share tenth 1 and print once; a final call repeating the last
        // printed row count adds nothing.
        if (rows == last_rows_ || (tenth == last_tenth_ && !final)) return;
        last_tenth_ = tenth;
        last_rows_ = rows;
        line = concat("statichex: batch: ", images, "/", total_, " images (", images * 100 / total_,
                      "%)", composed(failures), ", ", composed(fixed_point(rate, 1)), " images/s, ",
                      composed(duration(left)), " left\n");
    }
    // A display, not a message: a failed write shows in tool_output_failed.
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

double Progress::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace statichex_tool
