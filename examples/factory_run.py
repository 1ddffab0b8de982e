#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A production run from Python: an image for every row of a devices CSV,
the run checked as a whole, then each label checked against the image it
goes with, as a flashing station would before it programs a device.

    factory_run.py DEVICES.csv OUTPUT_DIR
"""
import csv
import os
import sys
from typing import Dict

import statichex


def main(devices: str, out: str) -> None:
    try:
        run = statichex.run_batch(devices, out)
    except statichex.RunError as error:  # nothing written: a bad CSV, a directory in use
        sys.exit(f"factory_run.py: {error}")
    except statichex.RunInterrupted as stop:  # Ctrl-C: the records are written; run again to resume
        sys.exit(f"factory_run.py: interrupted: {stop.summary.written} written, "
                 f"{stop.summary.not_run} not run")
    print(f"{run.written} written, {run.kept} kept, {run.failed} failed, {run.seconds} s")
    if run.new_codes:  # a new code or setup ID (new_codes=True, an edited CSV): reprint
        print(f"{run.new_codes} rows have a NEW setup code or ID: reprint their labels "
              f"(new_code in {run.manifest})", file=sys.stderr)
    if not run.ok:
        sys.exit(2)  # the failed rows' reasons are in run.manifest

    report = statichex.verify_run(out, csv=devices)
    for problem in report.problems:
        print(problem, file=sys.stderr)
    if not report.ok:
        sys.exit(1)

    files: Dict[str, str] = {str(row.row): row.file for row in run.results}
    if run.labels is None:  # not for an ok run, which has written its records
        sys.exit("factory_run.py: labels.csv was not written")
    with open(run.labels, newline="", encoding="utf-8") as f:
        for label in csv.DictReader(f):  # row, name, setup_id, setup_code (123-45-678)
            with open(os.path.join(out, files[label["row"]]), encoding="ascii") as image_file:
                image = statichex.read_image(image_file.read())
            if not image.check(label["setup_code"]) or image.setup_id != label["setup_id"]:
                sys.exit(f"factory_run.py: row {label['row']}: the label does not pair")
            # Here the label goes to the printer; the code is a secret: never log it.
    print(f"{report.summary}; every label pairs with its image")


if __name__ == "__main__":
    main(*sys.argv[1:3])
