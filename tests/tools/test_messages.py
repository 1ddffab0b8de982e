#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Each message template of the tool, pinned in its full text: the tool's
own words stay whole, and only the values put into a message (a path, a
cell, an argument) lose what is shaped like a setup code. docs/tool.md's
quotes are among them.

Usage: test_messages.py [--run-with WORD]... STATICHEX_BINARY [unittest arguments]
"""
import os
import subprocess
import sys
import tempfile
import unittest

BINARY = None
RUN_WITH = []
HIDDEN = "[a value that may be a setup code, not shown]"
TRIVIAL = ("the setup code is one that anyone would try first (all digits equal, "
           "12345678 or 87654321)")
COMMAND_LINE_CODE = ("statichex: gen: warning: a setup code on the command line can be read by "
                     "every user of this machine (the process list, the shell's history); give "
                     "--setup-code - and send the code on standard input")

# name, arguments ({dir} is a scratch directory), standard input, files to
# write first {name: text}, exit status, standard error in full.
CASES = [
    ("label form on the code's line (docs/tool.md)",
     ["gen"], "30000\n123-45-678\n7QXV\n", {}, 2,
     "statichex: gen: standard input: line 2 holds more than the setup code: '-' after 3 digits; "
     "the library would read only the 3 digits before it as the code; write the 8 digits without "
     "separators (12345678, not 123-45-678)\n"),
    ("trivial code in a request",
     ["gen"], "30000\n11111111\n7QXV\n", {}, 0,
     "statichex: gen: warning: " + TRIVIAL + "; give each device a random code\n"),
    ("trivial code on the command line",
     ["gen", "--base", "30000", "--setup-id", "7QXV", "--setup-code", "12345678"], "", {}, 0,
     COMMAND_LINE_CODE + "\nstatichex: gen: warning: " + TRIVIAL +
     "; give each device a random code\n"),
    ("code out of range, as is: the library's -3",
     ["gen", "--as-is"], "30000\n100000000\n7QXV\n", {}, 2,
     "statichex: gen: request refused: result -3: line 2: no decimal setup code from 0 to "
     "99999999, or no line end\n"),
    ("a lone carriage return inside a line",
     ["gen"], "30000\n1234\r5678\n7QXV\n", {}, 2,
     "statichex: gen: standard input: line 2 holds a control character (0x0D); a request is "
     "plain ASCII text\n"),
    ("a setup code argument that is none",
     ["gen", "--base", "30000", "--setup-id", "7QXV", "--setup-code", "-3"], "", {}, 2,
     COMMAND_LINE_CODE + "\nstatichex: gen: --setup-code: a setup code is 8 decimal digits, "
     "written 12345678 or 123-45-678\n"),
    ("an empty request",
     ["gen"], "", {}, 2,
     "statichex: gen: standard input: the request is empty: it is three lines (base address, "
     "setup code, setup ID) or five (and instance UUID, payload)\n"),
    ("a code typed in the place of a path (docs/tool.md)",
     ["inspect", "12345678"], "", {}, 2,
     "statichex: inspect: " + HIDDEN + ": No such file or directory\n"),
    ("a path holding a code beside the tool's words",
     ["gen", "{dir}/123-45-678"], "", {}, 2,
     "statichex: gen: {dir}/" + HIDDEN + ": No such file or directory\n"),
    ("verify of a path that does not exist",
     ["verify", "{dir}/run"], "", {}, 2,
     "statichex: verify: {dir}/run: No such file or directory\n"),
    ("a bad setup_code cell",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "base,setup_id,setup_code\n30000,7QXV,123-45-67\n"}, 2,
     "statichex: batch: {dir}/d.csv:2:12: setup_code: a setup code is 8 decimal digits, written "
     "12345678 or 123-45-678 (leave it empty for a generated one)\n"),
    ("a trivial setup_code cell",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "base,setup_id,setup_code\n30000,7QXV,87654321\n"}, 0,
     "statichex: batch: {dir}/d.csv:2:12: warning: " + TRIVIAL +
     "; leave setup_code empty for a random one\n"),
    ("an unknown column named in full",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "base,setup_id,serial\n30000,7QXV,x\n"}, 2,
     "statichex: batch: {dir}/d.csv:1:15: unknown column \"serial\" (columns: base, setup_code, "
     "setup_id, uuid, payload, name; --ignore-column \"serial\" skips it)\n"),
    ("a ';' export with a quoted cell: the separator hint",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "name;base;setup_id\n\"K\u00fcche; Licht\";30000;7QXV\n"}, 2,
     "statichex: batch: {dir}/d.csv:1:1: the header is separated by ';', not ',': read the file "
     "with --separator ';'\n"),
    ("Excel's sep= line, and a --separator that says otherwise",
     ["batch", "--dry-run", "--separator", "tab", "{dir}/d.csv"], "",
     {"d.csv": "sep=;\r\nname;base;setup_id\r\nK;30000;7QXV\r\n"}, 2,
     "statichex: batch: {dir}/d.csv:1:1: the file names its separator ';' (sep=), --separator "
     "says a tab\n"),
    ("Excel's sep= line read as the separator, lines counted from it",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "sep=;\r\nname;base;setup_id\r\nK;30000;7QX V\r\n"}, 2,
     "statichex: batch: {dir}/d.csv:3:9: setup_id is not 1 to 4 printable ASCII characters "
     "without blanks\n"),
    # A count of one takes the singular.
    ("one digit before a separator",
     ["gen"], "30000\n1-2345678\n7QXV\n", {}, 2,
     "statichex: gen: standard input: line 2 holds more than the setup code: '-' after 1 digit; "
     "the library would read only the 1 digit before it as the code; write the 8 digits without "
     "separators (12345678, not 123-45-678)\n"),
    ("a setup code of one digit",
     ["gen"], "30000\n5\n7QXV\n", {}, 2,
     "statichex: gen: standard input: line 2 holds a setup code of 1 digit; a setup code has "
     "exactly 8 (the library would read it with leading zeros added); write all 8 digits\n"),
    ("a record of one data byte that counts two",
     ["inspect", "{dir}/x.hex"], "", {"x.hex": ":0200000000FE\n"}, 2,
     "statichex: inspect: {dir}/x.hex:1:2: byte count 02 does not match the record's 1 data "
     "byte\n"),
    ("a dump of one byte",
     ["inspect", "--base", "0x1000", "--dump-start", "0", "{dir}/d.bin"], "", {"d.bin": "A"}, 2,
     "statichex: inspect: {dir}/d.bin: the dump of 1 byte from 0x00000000 does not reach the "
     "base address 0x00001000\n"),
    ("one bad row of one field",
     ["batch", "{dir}/d.csv", "-o", "{dir}/out"], "", {"d.csv": "base,setup_id,name\n30000\n"}, 2,
     "statichex: batch: {dir}/d.csv:2:1: the row has 1 field, the header 3\n"
     "statichex: batch: 1 bad row; nothing written (--keep-going skips bad rows)\n"),
    ("two bad rows",
     ["batch", "{dir}/d.csv", "-o", "{dir}/out"], "",
     {"d.csv": "base,setup_id,name\n30000,AB\n30000,AB,x,y\n"}, 2,
     "statichex: batch: {dir}/d.csv:2:1: the row has 2 fields, the header 3\n"
     "statichex: batch: {dir}/d.csv:3:1: the row has 4 fields, the header 3\n"
     "statichex: batch: 2 bad rows; nothing written (--keep-going skips bad rows)\n"),
    ("a row's warnings before the rows' problems",
     ["batch", "--dry-run", "{dir}/d.csv"], "",
     {"d.csv": "base,setup_id,setup_code,uuid\n30000,AB,,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n"
               "30000,AC,11111111,\n30000,AD,,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n"}, 2,
     "statichex: batch: {dir}/d.csv:2:11: warning: an image stores the instance UUID only "
     "together with a payload\n"
     "statichex: batch: {dir}/d.csv:3:10: warning: " + TRIVIAL +
     "; leave setup_code empty for a random one\n"
     "statichex: batch: {dir}/d.csv:4:11: warning: an image stores the instance UUID only "
     "together with a payload\n"
     "statichex: batch: {dir}/d.csv:4:1: uuid 6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F is also row "
     "1's (line 2)\n"),
]


def run_case(args, stdin, files):
    with tempfile.TemporaryDirectory() as scratch:
        for name, text in files.items():
            with open(os.path.join(scratch, name), "w", newline="", encoding="utf-8") as f:
                f.write(text)
        p = subprocess.run(RUN_WITH + [BINARY] + [a.replace("{dir}", scratch) for a in args],
                           input=stdin, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stderr.replace(scratch, "{dir}")


class MessageTableTest(unittest.TestCase):
    def test_each_template_in_full(self):
        for name, args, stdin, files, status, expected in CASES:
            with self.subTest(name):
                rc, stderr = run_case(args, stdin, files)
                self.assertEqual(stderr, expected)
                self.assertEqual(rc, status)

    def test_summaries_count_one_in_the_singular(self):
        with tempfile.TemporaryDirectory() as scratch:
            def run(*args):
                return subprocess.run(RUN_WITH + [BINARY, *args], capture_output=True, text=True,
                                      timeout=60)

            firmware = os.path.join(scratch, "fw.hex")
            with open(firmware, "w") as f:
                f.write(":0100000000FF\n:00000001FF\n")
            p = run("check-layout", "--firmware", firmware, "--base", "0x30000")
            self.assertEqual(p.stdout.splitlines()[:2],
                             ["firmware:     %s, 1 byte in 1 range" % firmware,
                              "              0x00000000-0x00000000 (1 byte)"])
            devices = os.path.join(scratch, "d.csv")
            with open(devices, "w") as f:
                f.write("base,setup_id\n30000,AB\n")
            out = os.path.join(scratch, "out")
            p = run("batch", devices, "-o", out, "-q")
            self.assertTrue(p.stdout.startswith("1 image in %s: 1 written," % out), p.stdout)
            open(os.path.join(out, "0099-x.hex"), "w").close()
            p = run("verify", out)
            self.assertEqual(p.returncode, 1)
            self.assertTrue(p.stdout.splitlines()[-1].startswith(
                "%s: 1 image checked (SHA-256, layout, verifier; setup codes from labels.csv): "
                "0 failing, 1 problem; owner " % out), p.stdout)

    def test_no_message_repeats_a_code_given_where_a_value_goes(self):
        # Every value the user gives, as a code in both forms.
        for code in ("24681357", "246-81-357", "246 81 357"):
            with self.subTest(code):
                for args in (["inspect", code], ["gen", code], ["verify", code],
                             ["batch", "--dry-run", code], ["emulate", code]):
                    _, stderr = run_case(args, "", {})
                    self.assertNotIn(code, stderr, args)
                    self.assertIn(HIDDEN, stderr, args)


def main():
    global BINARY
    args = sys.argv[1:]
    while args and args[0] == "--run-with":
        RUN_WITH.append(args[1])
        args = args[2:]
    BINARY = args[0]
    unittest.main(argv=[sys.argv[0]] + args[1:])


if __name__ == "__main__":
    main()
