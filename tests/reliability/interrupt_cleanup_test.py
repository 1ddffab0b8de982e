#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""statichex batch interrupted with SIGINT while it writes: the process exits
with 130, leaves no temporary file behind, and its manifest lists as written
only images whose SHA-256 matches, however the interrupt falls among the
workers' writes. Usage: interrupt_cleanup_test.py STATICHEX_BINARY"""
import csv as csv_module
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROWS = 3000
# Fewer under a sanitizer that slows every run down (STATICHEX_INTERRUPT_RUNS).
RUNS = int(os.environ.get("STATICHEX_INTERRUPT_RUNS", "60"))


def manifest_lies(out):
    """Rows of out/manifest.csv that say written or kept of a file whose
    SHA-256 is not the recorded one."""
    path = os.path.join(out, "manifest.csv")
    if not os.path.exists(path):
        return ["no manifest"] if os.path.isdir(out) and os.listdir(out) else []
    lies = []
    with open(path, newline="") as f:
        for row in csv_module.DictReader(f):
            if row["status"] not in ("written", "kept"):
                continue
            image = os.path.join(out, row["file"])
            data = open(image, "rb").read() if os.path.exists(image) else b""
            if hashlib.sha256(data).hexdigest() != row["sha256"]:
                lies.append("manifest row %s: %s does not match" % (row["row"], row["file"]))
    return lies


def main():
    binary = sys.argv[1]
    rng = random.Random(20261223)
    # tmpfs where there is one: cheap flushes keep the workers creating
    # temporaries at a high rate, which is when an interrupt is most likely
    # to meet one.
    parent = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    base = tempfile.mkdtemp(prefix="statichex-interrupt-", dir=parent)
    try:
        csv = os.path.join(base, "devices.csv")
        with open(csv, "w") as f:
            f.write("base,setup_code,setup_id,name\n")
            f.write("".join("30000,%08d,AB,dev%d\n" % (1000 + i, i) for i in range(ROWS)))
        interrupted = 0
        failures = []
        for run in range(RUNS):
            out = os.path.join(base, "out%d" % run)
            p = subprocess.Popen([binary, "batch", csv, "-o", out, "-j", "8"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            # Once the first file appears the workers are writing (and the
            # handler is installed, which happens before any thread starts),
            # however slowly the build under test starts.
            deadline = time.time() + 120
            while time.time() < deadline and p.poll() is None:
                if os.path.isdir(out) and os.listdir(out):
                    break
                time.sleep(0.002)
            time.sleep(rng.uniform(0.0, 0.3))
            p.send_signal(signal.SIGINT)
            _, err = p.communicate(timeout=300)
            if p.returncode == 0:
                continue
            interrupted += 1
            if p.returncode != 130:
                failures.append("run %d: exit status %d, not 130" % (run, p.returncode))
            names = os.listdir(out) if os.path.isdir(out) else []
            left = [n for n in names if n.startswith(".statichex-tmp")]
            if left:
                failures.append("run %d: temporaries left behind: %s" % (run, left))
            if p.returncode == 130:
                if "run again to resume" not in err:
                    failures.append("run %d: no account of the interrupted run" % run)
                failures += ["run %d: %s" % (run, f) for f in manifest_lies(out)]
            shutil.rmtree(out, ignore_errors=True)
        print("%d of %d runs interrupted" % (interrupted, RUNS))
        for failure in failures:
            print(failure)
        if interrupted == 0:
            print("no run was interrupted; the test proves nothing")
            return 1
        return 1 if failures else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
