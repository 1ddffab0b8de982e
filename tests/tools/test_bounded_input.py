#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of input that would exhaust the machine: a devices CSV
or a run's manifest over the reader's limits (fields in a record, a
record's length, records) is refused with its file and position and never
with a value of it (cells may be setup codes), before any row is kept; a
fill-down of one code over many rows is named by a few of its lines; and an
input too large for the memory the process may use ends with exit 3 (an
internal failure) and a message, never an abort.

Usage: test_bounded_input.py [--run-with WORD]... [--wine] STATICHEX_BINARY [unittest arguments]

The memory limit (RLIMIT_AS) is POSIX only and skipped under sanitizers
(STATICHEX_SANITIZED), whose shadow memory needs the address space.
"""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from batch_run_case import RunTest  # noqa: E402

try:  # POSIX only
    import resource
except ImportError:
    resource = None

CODE = "52817364"


class LimitTest(RunTest):
    def dry_run(self, text, check=2):
        return self.batch(text, "--dry-run", check=check)

    def assertNoCode(self, p):
        for stream in (p.stdout, p.stderr):
            self.assertNotIn(CODE, stream)
            self.assertNotIn("528-17-364", stream)

    def test_each_limit_refuses_with_its_position(self):
        header = "name,base,setup_code,setup_id\n"
        cases = [
            # (what, text, message)
            ("fields", header + ",".join([CODE] * 1025) + "\n",
             r"devices\.csv:2:\d+: more than 1,024 fields in a record"),
            ("line length", header + "a" + CODE * 8200 + ",30000,,AB01\n",
             r"devices\.csv:2:65537: a record longer than 65,536 bytes"),
            ("a quote that never closes", header + '"' + (CODE + "\n") * 8000,
             r"devices\.csv:\d+:\d+: a record longer than 65,536 bytes \(a quote that never closes"),
            ("records", header + "a,30000," + CODE + ",AB01\nb,30000,11111111,AB02\n" +
             "\n" * (2 * 1024 * 1024),
             r"devices\.csv:2097153:1: more than 2,097,152 records"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                p = self.dry_run(text)
                self.assertRegex(p.stderr, message)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr[:300])
                self.assertNoCode(p)

    def test_rows_at_the_limits_are_read(self):
        # Blank rows at the end up to the record limit, blank columns up to
        # the field limit: what a spreadsheet exports from a whole sheet.
        text = ("name,base,setup_code,setup_id" + "," * 1020 + "\n" +
                "a,30000," + CODE + ",AB01" + "," * 1020 + "\n" +
                "," * 1023 + "\n" * (2 * 1024 * 1024 - 3))
        p = self.dry_run(text, check=0)
        self.assertIn('"rows": 1', self.batch(text, "--dry-run", "--json").stdout)
        self.assertNoCode(p)

    def test_a_long_fill_down_names_five_lines(self):
        rows = 20000
        p = self.dry_run("base,setup_code,setup_id\n" + ("30000,%s,AB01\n" % CODE) * rows)
        lines = p.stderr.splitlines()
        self.assertEqual(len(lines), rows)
        self.assertIn("setup_code is the same in 20000 rows (lines 2, 3, 4, 5, 6 and 19995 more)",
                      lines[0])
        self.assertLess(len(p.stderr), 300 * rows)
        self.assertNoCode(p)

    def test_a_manifest_over_a_limit_is_refused(self):
        self.batch("name,base,setup_id\na,30000,AB01\n")
        manifest = os.path.join(self.out, "manifest.csv")
        with open(manifest, "a", encoding="utf-8") as f:
            f.write("2," + "x" * 70000 + ",0002.hex\n")
        p = subprocess.run([*tool.TOOL, "verify", self.out], capture_output=True, text=True,
                           timeout=600)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertRegex(p.stderr, r"manifest\.csv:3:65537: a record longer than 65,536 bytes")


class MemoryTest(RunTest):
    def test_out_of_memory_is_an_error_not_an_abort(self):
        if tool.WINE or resource is None:
            self.skipTest("RLIMIT_AS is POSIX")
        if os.environ.get("STATICHEX_SANITIZED"):
            self.skipTest("sanitizers reserve the address space for their shadow memory")
        # 60 MiB of rows, within the file limit, under 160 MiB of address
        # space: the text and its rows do not fit.
        row = "kitchen light %d,30000,,AB01,,SGVsbG8sIHdvcmxkISBTdGF0aWMgZGF0YQ==\n"
        text = "name,base,setup_code,setup_id,uuid,payload\n"
        parts, size, i = [text], len(text), 0
        while size < 60 << 20:
            line = row % i
            parts.append(line)
            size += len(line)
            i += 1
        csv_path = self.write("devices.csv", "".join(parts))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (160 << 20, 160 << 20))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        p = subprocess.run([*tool.TOOL, "batch", csv_path, "--dry-run"], capture_output=True,
                           text=True, timeout=600, preexec_fn=limit)
        self.assertEqual(p.returncode, 3, p.stderr[-500:])
        self.assertIn("statichex: out of memory: the input is too large", p.stderr)


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
