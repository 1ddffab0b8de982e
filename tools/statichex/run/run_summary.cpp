// SPDX-License-Identifier: MIT
#include "statichex/run/run_summary.h"

#include <cstdio>

#include "statichex/common/report.h"
#include "statichex/common/text.h"
#include "statichex/run/progress.h"

namespace statichex_tool {

namespace {

// Kept images count: each is checked with one exponentiation, as long as
// making it takes.
double images_per_second(const BatchSummary& s) {
    // A run with no measured time gives 0.0 instead of a division by zero. With 6 written, 2 kept
    // and 4 seconds the rate is 2.0.
    return s.seconds > 0 ? static_cast<double>(s.written + s.kept) / s.seconds : 0.0;
}

}  // namespace

// Directory, paths and record pass through json_string, while counts, times and the rate go in as
// bare numbers.
std::string batch_summary_json(const BatchSummary& s) {
    // A record's path only when it holds this run's end: a script that
    // reads the manifest from here never reads a stale one.
    const auto path = [](const std::string& p, bool written) {
        // The null is unquoted, so a parser reads JSON null and not a file named "null".
        return written ? json_string(p) : std::string("null");
    };
    // Each key after the first brings its own leading comma and line break, so a key added in the
    // same form keeps the object valid.
    return concat("{\n  \"directory\": ", composed(json_string(s.dir)), ",\n  \"rows\": ", s.rows,
                  ",\n  \"written\": ", s.written, ",\n  \"kept\": ", s.kept,
                  ",\n  \"failed\": ", s.failed, ",\n  \"not_run\": ", s.not_run,
                  ",\n  \"new_codes\": ", s.new_codes, ",\n  \"remade\": ", s.remade,
                  ",\n  \"stale\": ", s.stale,
                  ",\n  \"interrupted\": ", s.interrupted ? "true" : "false",
                  ",\n  \"seconds\": ", composed(fixed_point(s.seconds, 3)),
                  ",\n  \"images_per_second\": ", composed(fixed_point(images_per_second(s), 1)),
                  ",\n  \"manifest\": ", composed(path(s.manifest, s.manifest_written)),
                  ",\n  \"labels\": ", composed(path(s.labels, s.labels_written)),
                  ",\n  \"record\": ", composed(json_string(s.record)), "\n}\n");
}

std::string batch_summary_text(const BatchSummary& s) {
    // At zero this clause is empty; otherwise it brings its own comma and follows the written
    // count, as in "5 written, 2 with a NEW code (reprint labels), 3 kept".
    const std::string new_codes =
        s.new_codes > 0 ? concat(", ", s.new_codes, " with a NEW code (reprint labels)") : "";
    const std::string remade = s.remade > 0
                                   ? concat(", ", s.remade,
                                            s.remade == 1 ? " made again with its label's code"
                                                          : " made again with their labels' codes")
                                   : "";
    // The leading total leaves out failed and not run rows: 5 written, 3 kept and 1 failed start
    // with "8 images in". The text ends in "; " because one of the branches below adds the records
    // and the newline.
    std::string text =
        concat(s.written + s.kept, s.written + s.kept == 1 ? " image in " : " images in ",
               composed(s.dir), ": ", s.written, " written", composed(new_codes), ", ", s.kept,
               " kept, ", s.failed, " failed, ", s.not_run, " not run", composed(remade), "; ",
               composed(fixed_point(s.seconds, 2)), " s, ",
               composed(fixed_point(images_per_second(s), 1)), " images/s; ");
    // This flag alone decides that both paths are shown; the two separate flags are read only when
    // it is false.
    if (s.records_written) {
        text += concat("manifest ", composed(s.manifest), ", labels ", composed(s.labels), "\n");
    } else if (s.manifest_written || s.labels_written) {
        // With just one record written, its path still appears beside "NOT written" for the other.
        text += concat("manifest ", composed(s.manifest_written ? s.manifest : "NOT written"),
                       ", labels ", composed(s.labels_written ? s.labels : "NOT written"), "\n");
    } else {
        text += "manifest and labels NOT written\n";
    }
    return text;
}

// Both forms are a single line ending in a newline, and the JSON holds only numbers and a boolean,
// so nothing needs escaping.
std::string dry_run_summary(size_t rows, size_t bad, bool json) {
    return json ? concat("{\"dry_run\": true, \"rows\": ", rows, ", \"bad\": ", bad, "}\n")
                : concat(rows, rows == 1 ? " row" : " rows", " checked: ", bad,
                         " bad; nothing written\n");
}

// The summary is printed before the stream's error flag is read, so it is attempted even after an
// earlier failed write, and the result is then false.
bool print_batch_summary(const BatchSummary& s, bool json) {
    // An earlier write that failed counts too: the stream keeps it.
    return Reporter{}.print(json ? batch_summary_json(s) : batch_summary_text(s)) &&
           !std::ferror(stdout);
}

}  // namespace statichex_tool
