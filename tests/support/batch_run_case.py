# SPDX-License-Identifier: MIT
"""A production run in a test case: RunTest (a Workspace whose batch()
runs `statichex batch` into its directory and whose checks read the run's
records against the images), the devices CSVs the tests feed it, and the
readers of its records.

Oracles: hashlib for SHA-256, Python's integers for the verifiers
(statichex_oracle), Python's csv module for the records.
"""
import csv
import hashlib
import os
import subprocess
import time

import tool_under_test as tool
from statichex_oracle import field, parse_hex, srp_verifier
from tool_under_test import Workspace, read


def records(path):
    """A record file (manifest.csv, labels.csv) as a list of dicts."""
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def label_code(text):
    """A label's setup code, 123-45-678, as a number."""
    digits = text.replace("-", "")
    assert len(text) == 10 and text[3] == "-" and text[6] == "-" and digits.isdigit(), text
    return int(digits)


def image_fields(path):
    """A five-line image's stored code, salt and verifier."""
    memory, _ = parse_hex(read(path))
    b = min(memory)
    return {
        "code": int.from_bytes(field(memory, b, 0, 4), "little"),
        "salt": field(memory, b, 0x100, 16),
        "verifier": int.from_bytes(field(memory, b, 0x110, 384), "big"),
    }


def devices(count, codes=True, start=0):
    """A devices CSV of count rows dev<start>...: each with its own code
    (2000000<i>), or all with generated codes."""
    body = "".join("30000,%s,AB,dev%d\n" % ("%08d" % (20000000 + i) if codes else "", i)
                   for i in range(start, start + count))
    return "base,setup_code,setup_id,name\n" + body


def wait_for_new_manifest(p, manifest, before):
    """Waits until the run has replaced its manifest (its interrupt handling
    is in place by then) or has ended."""
    deadline = time.time() + 120
    while time.time() < deadline and p.poll() is None:
        if os.path.exists(manifest) and os.stat(manifest).st_ino != before:
            return
        time.sleep(0.002)


class RunTest(Workspace):
    def setUp(self):
        super().setUp()
        self.out = self.path("out")

    def batch(self, text, *args, check=0, env=None, out=None):
        csv_path = self.write("devices.csv", text)
        p = subprocess.run([*tool.tool_for(self, env), "batch", csv_path, "-o", out or self.out,
                            *args], capture_output=True, text=True, timeout=600, env=env)
        self.assertEqual(p.returncode, check, (p.stdout, p.stderr))
        return p

    def manifest(self, out=None):
        return records(os.path.join(out or self.out, "manifest.csv"))

    def labels(self, out=None):
        return records(os.path.join(out or self.out, "labels.csv"))

    def assertManifestTrue(self, out=None):
        """Every written or kept row names a file whose SHA-256 it records."""
        out = out or self.out
        for r in self.manifest(out):
            if r["status"] in ("written", "kept"):
                data = read(os.path.join(out, r["file"]), "rb")
                self.assertEqual(hashlib.sha256(data).hexdigest(), r["sha256"], r)
            else:
                self.assertEqual(r["sha256"], "", r)

    def assertLabelsMatchImages(self, out=None):
        """Every label's code is its image's, and the image's verifier is
        g^x mod N of that code and the image's salt."""
        out = out or self.out
        files = {r["row"]: r["file"] for r in self.manifest(out) if r["status"] in ("written", "kept")}
        labels = self.labels(out)
        self.assertEqual(sorted(files), sorted(r["row"] for r in labels))
        for r in labels:
            code = label_code(r["setup_code"])
            f = image_fields(os.path.join(out, files[r["row"]]))
            self.assertEqual(f["code"], code)
            self.assertEqual(f["verifier"], srp_verifier(f["salt"], code))
        return labels
