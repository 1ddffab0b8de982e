#!/usr/bin/env python3
"""statichex batch interrupted with SIGINT while it writes: the process exits
with 130 and leaves no temporary file behind, however the interrupt falls
among the workers' writes. Usage: interrupt_cleanup_test.py STATICHEX_BINARY"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROWS = 3000
RUNS = 60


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
            f.write("".join("30000,%d,AB,dev%d\n" % (1000 + i, i) for i in range(ROWS)))
        interrupted = 0
        failures = []
        for run in range(RUNS):
            out = os.path.join(base, "out%d" % run)
            p = subprocess.Popen([binary, "batch", csv, "-o", out, "-j", "8"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
            p.wait(timeout=300)
            if p.returncode == 0:
                continue
            interrupted += 1
            if p.returncode != 130:
                failures.append("run %d: exit status %d, not 130" % (run, p.returncode))
            names = os.listdir(out) if os.path.isdir(out) else []
            left = [n for n in names if n.startswith(".statichex-tmp")]
            if left:
                failures.append("run %d: temporaries left behind: %s" % (run, left))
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
