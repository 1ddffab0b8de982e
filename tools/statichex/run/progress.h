// SPDX-License-Identifier: MIT
// The progress display of a batch run on standard error: a bar redrawn in
// place on a terminal, a plain line at each tenth of the run for a log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

namespace statichex_tool {

// value with `digits` decimals, rounded as printf's "%.*f" rounds it.
std::string fixed_point(double value, int digits);

// The counts of a run's display, for a host that shows them itself (the
// Python module's progress callback): stored as the display is drawn, also
// when it is quiet, and read from any thread.
struct ProgressCounts {
    std::atomic<size_t> total{0};
    std::atomic<size_t> rows{0};
    std::atomic<size_t> images{0};
    std::atomic<size_t> failed{0};
};

// While set (not null), every Progress stores its counts in *counts. Set
// and cleared around a run, as send_reports_to.
void publish_progress_to(ProgressCounts* counts);

class Progress {
   public:
    // Shows nothing when quiet or when there is no row.
    Progress(size_t total, bool quiet);

    // rows: rows finished (images, failures and bad rows alike); images:
    // written or kept. The count shown is of images, so that a failed row
    // never shows as done. final ends the display.
    void show(size_t rows, size_t images, size_t failed, bool final);

    // Seconds since the display began (the run's start).
    double elapsed() const;

   private:
    size_t total_;
    bool quiet_;
    bool terminal_;
    size_t last_tenth_ = 0;
    size_t last_rows_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace statichex_tool
