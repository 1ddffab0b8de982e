#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The statichex tool as command-line users meet it: version, usage errors,
standard streams, the checks of a hand-written request, setup codes, several
images to inspect, JSON, the Python example and the manual page.

Usage: test_cli.py STATICHEX_BINARY [unittest arguments, e.g. a class name]

Environment (set by CTest): STATICHEX_VERSION, the project's version;
STATICHEX_LIBRARY, the built shared library; STATICHEX_SANITIZED, non-empty
in a sanitizer build (whose library Python cannot load); STATICHEX_MAN_PAGE,
the built statichex.1.gz where help2man made one.
"""
import fcntl
import gzip
import json
import os
import pty
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
from statichex_oracle import field, parse_hex, srp_verifier  # noqa: E402
from tool_under_test import Workspace, read  # noqa: E402

BINARY = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "gen_image_ctypes.py")
SUBCOMMANDS = ["gen", "batch", "inspect", "verify", "emulate", "version"]
UUID = "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F"
TRIVIAL_WARNING = "anyone would try first"


def unread_bytes(pipe):
    """How many bytes written into PIPE its reader has not taken yet
    (FIONREAD, which a pipe answers on either end)."""
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]


def run(*args, input=None, check=None, cwd=None, stdin=None, timeout=120):
    p = subprocess.run([BINARY, *args], input=input, stdin=stdin, capture_output=True,
                       text=True, cwd=cwd, timeout=timeout)
    if check is not None:
        assert p.returncode == check, (args, p.returncode, p.stdout, p.stderr)
    return p


def stored_code(hex_text, base=0x30000):
    memory, _ = parse_hex(hex_text)
    return int.from_bytes(field(memory, base, 0, 4), "little")


class CliUsageTest(Workspace):
    def test_version(self):
        expected = "statichex %s\n" % os.environ["STATICHEX_VERSION"]
        for args in (["--version"], ["version"]):
            with self.subTest(args=args):
                p = run(*args, check=0)
                self.assertEqual((p.stdout, p.stderr), (expected, ""))

    def test_usage_errors_name_what_was_wrong_and_never_a_value(self):
        # (arguments, what stderr must say); a code typed where it does not
        # belong, 24681357, must never be echoed.
        cases = [
            (["frob"], ["unknown subcommand 'frob'", "gen, batch"]),
            (["inpsect", "x.hex"], ["did you mean 'inspect'"]),
            (["24681357"], ["unknown subcommand"]),
            (["inspect", "x.hex", "--jsn"], ["inspect: unknown option --jsn", "did you mean --json"]),
            (["gen", "--example", "--bogus=24681357"], ["gen: unknown option --bogus"]),
            (["gen", "--example", "-x24681357"], ["gen: unknown option -x"]),
            (["gen", "req.txt", "24681357"], ["gen: an argument that it does not take"]),
            (["verify", "x.hex", "--setup-code", "-", "24681357"], ["verify: an argument"]),
            (["inspect"], ["inspect: IMAGE is required"]),
            (["gen", "-o"], ["gen: --output needs a value"]),
            (["batch", "d.csv", "-o", "out", "-j", "0"], ["batch: --jobs: not a value"]),
            (["batch", "d.csv", "-o", "out", "-j", "24681357x"], ["batch: --jobs: not a value"]),
            (["verify", "x.hex", "--setup-code", "1", "--setup-code", "24681357"],
             ["--setup-code is given more than once"]),
            ([], ["a subcommand is required"]),
        ]
        for args, says in cases:
            with self.subTest(args=args):
                p = run(*args, check=2, cwd=self.dir)
                self.assertEqual(p.stdout, "")
                self.assertTrue(p.stderr.startswith("statichex: "), p.stderr)
                self.assertRegex(p.stderr, r"Run 'statichex( [a-z]+)? --help'")
                for text in says:
                    self.assertIn(text, p.stderr)
                self.assertNoSecret(24681357, p.stderr)
                self.assertNotIn("2468", p.stderr)

    def test_tool_and_library_bind_every_symbol_at_load(self):
        # A lazy lookup on a symbol's first use runs on the stack of the
        # code that calls it, a setup code's stack among them; RELRO keeps
        # the resolved table read-only.
        if shutil.which("readelf") is None:
            self.skipTest("no readelf")
        for binary in [BINARY, os.environ["STATICHEX_LIBRARY"]]:
            with self.subTest(binary=os.path.basename(binary)):
                dynamic = subprocess.run(["readelf", "-dW", binary], capture_output=True,
                                         text=True, check=True).stdout
                self.assertRegex(dynamic, r"\(FLAGS\)\s+BIND_NOW|FLAGS_1\).*\bNOW\b")
                segments = subprocess.run(["readelf", "-lW", binary], capture_output=True,
                                          text=True, check=True).stdout
                self.assertIn("GNU_RELRO", segments)

    def test_help_texts_agree_with_the_checks(self):
        for sub in ["gen", "verify"]:
            with self.subTest(sub):
                self.assertIn("12345678 or 123-45-678", run(sub, "--help", check=0).stdout)
        self.assertIn("twice as many threads", run("batch", "--help", check=0).stdout)
        emulate = run("emulate", "--help", check=0).stdout
        for status in ["Exit status: 0", "; 1 ", "; 2 ", "; 3 "]:
            self.assertIn(status, emulate)
        top = run("--help", check=0).stdout
        for sub in SUBCOMMANDS:
            self.assertRegex(top, r"\n  %s " % sub)


class GenStreamsTest(Workspace):
    def test_a_code_on_the_command_line_leaves_the_process_list(self):
        # The tool waits for its payload on standard input, after it has
        # read its arguments: by then the process list shows no code, in
        # either form.
        for given in ["--setup-code=13572468", "135-72-468"]:
            with self.subTest(given=given):
                args = ["--setup-code", given] if not given.startswith("--") else [given]
                p = subprocess.Popen([BINARY, "gen", "--base", "30000", "--setup-id", "AB01", *args,
                                      "--payload-file", "-"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # The wipe comes before the read of the payload: once the
                    # tool has taken the payload's first byte from the pipe it
                    # is done, so the list is read after that is seen. (The
                    # tool is not dumpable, so its /proc/PID/syscall is closed
                    # to an ordinary user; sleeping alone proves nothing: a
                    # sanitizer's runtime sleeps at start-up too.)
                    p.stdin.write(b"p")
                    p.stdin.flush()
                    deadline = time.monotonic() + 30
                    while unread_bytes(p.stdin) > 0:
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.01)
                    with open("/proc/%d/cmdline" % p.pid, "rb") as f:
                        cmdline = f.read()
                    self.assertNotIn(b"13572468", cmdline)
                    self.assertNotIn(b"135-72-468", cmdline)
                    self.assertIn(b"--setup-code", cmdline)
                finally:
                    out, _ = p.communicate(b"ayload", timeout=60)
                self.assertEqual(p.returncode, 0)
                self.assertEqual(stored_code(out.decode()), 13572468)

    def test_dash_output_is_standard_output(self):
        p = run("gen", "--example", "-o", "-", cwd=self.dir, check=0)
        self.assertEqual(stored_code(p.stdout), 12345678)
        self.assertEqual(os.listdir(self.dir), [])

    def test_no_input_on_a_terminal_prints_usage_instead_of_waiting(self):
        master, slave = pty.openpty()
        try:
            p = run("gen", stdin=slave, timeout=30)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(p.returncode, 2)
        self.assertEqual(p.stdout, "")
        self.assertIn("Usage: statichex gen", p.stderr)


class GenRequestCheckTest(Workspace):
    def test_requests_the_library_would_misread_are_refused(self):
        # (name, request, the line named, a word of the reason). The codes in
        # these requests are never repeated.
        code = "31415926"
        five = "30000\n%s\n7QXV\n%s\nQUJD\n" % (code, UUID)
        cases = [
            ("label form", "30000\n314-15-926\n7QXV\n", "line 2", "'-' after 3 digits"),
            ("two words", "30000\n3141 5926\n7QXV\n", "line 2", "after 4 digits"),
            ("seven digits", "30000\n1415926\n7QXV\n", "line 2", "7 digits"),
            ("nine digits", "30000\n031415926\n7QXV\n", "line 2", "9 digits"),
            ("a sign", "30000\n+31415926\n7QXV\n", "line 2", "sign"),
            ("blank lines at the end", "30000\n%s\n7QXV\n\n\n" % code, "line 4", "five-line"),
            ("blank line inside", "30000\n\n%s\n7QXV\n" % code, "line 2", "blank"),
            ("byte order mark", "\ufeff30000\n%s\n7QXV\n" % code, "byte order mark", "EF BB BF"),
            ("not ASCII", "30000\n%s\n7Q\u00c9\n" % code, "line 3", "0xC3"),
            ("control character", "30000\n%s\n7Q\x0bV\n" % code, "line 3", "0x0B"),
            ("zero byte", "30000\n%s\x00\n7QXV\n" % code, "line 2", "zero byte"),
            ("base with a suffix", "30000h\n%s\n7QXV\n" % code, "line 1", "0x00030000"),
            ("setup ID of two words", "30000\n%s\nAB CD\n" % code, "line 3", '"AB" alone'),
            ("four lines", "30000\n%s\n7QXV\n%s" % (code, UUID), "4 lines", "3"),
            ("six lines", five + "QUJD\n", "6 lines", "5"),
            ("UUID with more", five.replace(UUID, UUID + " x"), "line 4", "8-4-4-4-12"),
            ("payload after '='", five.replace("QUJD", "QUJD=QUJD"), "line 5", "base64"),
            ("payload of two words", five.replace("QUJD", "QUJD QUJD"), "line 5", "first alone"),
        ]
        for name, req, line, reason in cases:
            with self.subTest(name):
                p = run("gen", input=req, check=2)
                self.assertEqual(p.stdout, "")
                self.assertIn("statichex: gen: standard input: ", p.stderr)
                self.assertIn(line, p.stderr)
                self.assertIn(reason, p.stderr)
                self.assertNoSecret(31415926, p.stderr)
                self.assertNotIn("1415926", p.stderr)
        p = run("gen", self.write("req.txt", "30000\n314-15-926\n7QXV\n"), check=2)
        self.assertIn("req.txt: line 2", p.stderr)

    def test_as_is_passes_the_text_unchecked(self):
        p = run("gen", "--as-is", input="30000\n314-15-926\n7QXV\n", check=0)
        self.assertEqual(stored_code(p.stdout), 314)  # what the library reads

    def test_requests_as_people_write_them_are_taken(self):
        cases = [
            ("three lines", "30000\n31415926\n7QXV\n"),
            ("no final line end", "30000\n31415926\n7QXV"),
            ("CRLF", "30000\r\n31415926\r\n7QXV\r\n"),
            ("blanks around values", "  0x30000\t\n 31415926 \n7QXV \n"),
            ("blank line behind five lines", "30000\n31415926\n7QXV\n%s\nQUJD\n\n" % UUID),
            ("no payload", "30000\n31415926\n7QXV\n%s\n=\n" % UUID),
            ("blanks after the last line end", "30000\n31415926\n7QXV\n  "),
        ]
        for name, req in cases:
            with self.subTest(name):
                p = run("gen", input=req, check=0)
                self.assertEqual(stored_code(p.stdout), 31415926)
                self.assertEqual(p.stderr, "")

    def test_trivial_codes_are_warned_about_everywhere(self):
        img = self.path("img.hex")
        for code, trivial in [("12345678", True), ("00000000", True), ("77777777", True),
                              ("87654321", True), ("31415926", False)]:
            with self.subTest(code):
                label = "%s-%s-%s" % (code[:3], code[3:5], code[5:])
                outputs = [
                    run("gen", input="30000\n%s\nAB\n" % code, check=0),
                    run("gen", "--base", "30000", "--setup-code", label, "--setup-id", "AB",
                        "-o", img, check=0),
                    run("verify", img, "--setup-code", code, check=0),
                    run("verify", img, "--setup-code", "-", input=label + "\n", check=0),
                ]
                for p in outputs:
                    self.assertEqual(TRIVIAL_WARNING in p.stderr, trivial, p.stderr)
                    # The warning lists 12345678 and 87654321 as kinds, never the code given.
                    self.assertNotIn(code, p.stderr.replace("12345678 or 87654321", ""))
                    self.assertNotIn(label, p.stderr)
        self.assertEqual(run("gen", "--example", check=0).stderr, "")

    def test_setup_code_flags_take_exactly_eight_digits(self):
        for code in ["3141592", "314159265", "3141-5926", "31-415-926", "3141592x"]:
            with self.subTest(code):
                p = run("gen", "--base", "30000", "--setup-code", code, "--setup-id", "AB", check=2)
                self.assertIn("8 decimal digits", p.stderr)
                self.assertNotIn(code, p.stderr)


class InspectManyTest(Workspace):
    def setUp(self):
        super().setUp()
        self.five = self.path("five.hex")
        self.three = self.path("three.hex")
        run("gen", "--example", "-o", self.five, check=0)
        run("gen", "-o", self.three, input="30000\n00000042\nAB\n", check=0)

    def test_several_images_as_text(self):
        p = run("inspect", self.five, self.three, check=0)
        self.assertEqual(p.stdout.count("==> "), 2)
        first, second = p.stdout.split("\n\n==> ")
        self.assertTrue(first.startswith("==> %s <==\nbase address:" % self.five))
        self.assertTrue(second.startswith("%s <==\n" % self.three))
        self.assertIn("setup code:     00000042", second)
        self.assertNotIn("==>", run("inspect", self.three, check=0).stdout)

    def test_json_fields_in_full(self):
        memory, _ = parse_hex(read(self.five))
        salt = field(memory, 0x30000, 0x100, 16)
        verifier = field(memory, 0x30000, 0x110, 384)
        self.assertEqual(int.from_bytes(verifier, "big"), srp_verifier(salt, 12345678))
        items = json.loads(run("inspect", "--json", self.five, self.three, check=0).stdout)
        self.assertEqual(len(items), 2)
        five, three = items
        self.assertEqual(five, {
            "file": self.five, "base_address": 0x30000, "setup_code": "12345678",
            "setup_id": "7QXV", "salt": salt.hex().upper(), "verifier": verifier.hex().upper(),
            "instance_uuid": UUID, "payload_length": 17, "payload": "SGVsbG8sIHN0YXRpY2hleCE=",
            "ranges": [{"start": 0x30000, "length": 8}, {"start": 0x30100, "length": 400},
                       {"start": 0x30300, "length": 37}]})
        self.assertEqual((three["setup_code"], three["salt"], three["verifier"]),
                         ("00000042", None, None))
        single = json.loads(run("inspect", "--json", self.five, check=0).stdout)
        self.assertEqual(single, five)  # one image: the object alone; full without --full

    def test_the_exit_status_is_the_worst(self):
        bad = self.write("bad.hex", ":00000001FE\n")
        p = run("inspect", self.five, bad, self.path("missing.hex"), self.three, check=2)
        self.assertEqual(p.stdout.count("==> "), 2)
        self.assertIn("bad.hex:1", p.stderr)
        self.assertIn("missing.hex", p.stderr)
        items = json.loads(run("inspect", "--json", bad, self.three, check=2).stdout)
        self.assertEqual([i["file"] for i in items], [self.three])
        self.assertEqual(json.loads(run("inspect", "--json", bad, bad, check=2).stdout), [])
        run("inspect", "-", "-", input="", check=2)


@unittest.skipIf(os.environ.get("STATICHEX_SANITIZED"),
                 "a sanitizer build's library cannot be loaded into Python")
class PythonExampleTest(Workspace):
    def example(self, *args, check=None, cwd=None):
        p = subprocess.run([sys.executable, EXAMPLE, "--library", os.environ["STATICHEX_LIBRARY"],
                            *args], capture_output=True, text=True, cwd=cwd, timeout=120)
        if check is not None:
            self.assertEqual(p.returncode, check, (args, p.stdout, p.stderr))
        return p

    def test_label_form_owner_only_file_and_dash(self):
        out = self.path("img.hex")
        self.example("-o", out, "30000", "314-15-926", "AB", check=0)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertEqual(stored_code(read(out)), 31415926)
        self.assertEqual(sorted(os.listdir(self.dir)), ["img.hex"])
        p = self.example("-o", "-", "30000", "31415926", "AB", check=0, cwd=self.dir)
        self.assertEqual(stored_code(p.stdout), 31415926)
        self.assertEqual(sorted(os.listdir(self.dir)), ["img.hex"])

    def test_default_is_the_example_of_gen(self):
        mine, _ = parse_hex(self.example(check=0).stdout)
        theirs, _ = parse_hex(run("gen", "--example", check=0).stdout)
        salted = range(0x30100, 0x30290)
        self.assertEqual({a: b for a, b in mine.items() if a not in salted},
                         {a: b for a, b in theirs.items() if a not in salted})
        self.assertEqual(sorted(mine), sorted(theirs))

    def test_refusals_give_their_meaning(self):
        p = self.example("30000", "31415926", "TOOLONG", check=1)
        self.assertIn("result -4: line 3: no setup ID", p.stderr)
        for code in ["1415926", "3141-5926"]:
            with self.subTest(code):
                p = self.example("30000", code, "AB", check=2)
                self.assertIn("8 decimal digits", p.stderr)
                self.assertNotIn(code, p.stderr)
        p = self.example("30000", "111-11-111", "AB", check=0)
        self.assertIn(TRIVIAL_WARNING, p.stderr)

    def test_finds_the_library_of_its_build_tree(self):
        library = os.path.realpath(os.environ["STATICHEX_LIBRARY"])
        if not re.fullmatch(re.escape(os.path.join(ROOT, "build")) + r"/[^/]+/src/[^/]+", library):
            self.skipTest("the build tree is not below the sources' build/")
        p = subprocess.run([sys.executable, EXAMPLE, "30000", "31415926", "AB"], cwd="/",
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(stored_code(p.stdout), 31415926)


class ReadmeTest(unittest.TestCase):
    def test_the_production_run_runs_as_written(self):
        """The README's walk-through, every command of its blocks in order, in a
        fresh directory holding the example firmware where the README names it,
        with the built tool as `statichex` on the PATH."""
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        section = readme.split("\n## The tool: a production run\n", 1)[1].split("\n## ", 1)[0]
        blocks = re.findall(r"\n\n((?:    .*\n)+)", section)
        script = "".join(line[4:] + "\n" for block in blocks for line in block.splitlines())
        self.assertIn("statichex verify run/ --read-back dumps/", script)
        with tempfile.TemporaryDirectory() as work:
            tools = os.path.join(work, "bin")
            line = os.path.join(work, "line")
            os.makedirs(tools)
            os.makedirs(os.path.join(line, "tools", "examples"))
            os.symlink(os.path.abspath(BINARY), os.path.join(tools, "statichex"))
            shutil.copy(os.path.join(ROOT, "tools", "examples", "app.hex"),
                        os.path.join(line, "tools", "examples"))
            p = subprocess.run(["bash", "-e", "-c", script], cwd=line, capture_output=True,
                               text=True, timeout=300,
                               env=dict(os.environ, PATH=tools + os.pathsep + os.environ["PATH"]))
            self.assertEqual(p.returncode, 0, script + p.stdout + p.stderr)
            with open(os.path.join(line, "run", "labels.csv"), encoding="utf-8") as f:
                labels = f.read().splitlines()
        self.assertEqual(len(labels), 3, labels)
        self.assertRegex(p.stdout, r"ok: the firmware defines no byte there")
        self.assertRegex(p.stdout, r"run/: 2 images checked \(.*\): 0 failing, 0 problems")
        self.assertRegex(p.stdout, r"dumps/: 2 dumps read back, 2 matched .*: 0 failing, 0 problems")


class ManPageTest(unittest.TestCase):
    def test_names_every_subcommand_and_option(self):
        path = os.environ.get("STATICHEX_MAN_PAGE")
        if not path:
            self.skipTest("help2man was not found: no manual page built")
        with gzip.open(path, "rt") as f:
            page = f.read()
        self.assertRegex(page, r'\.TH STATICHEX "1" .*"statichex %s"'
                         % re.escape(os.environ["STATICHEX_VERSION"]))
        for sub in SUBCOMMANDS:
            with self.subTest(sub):
                self.assertIn('.SS "statichex %s:"' % sub, page)
                for option in re.findall(r"^  (-[-\w]+|-\w,--[-\w]+)", run(sub, "--help").stdout,
                                         re.MULTILINE):
                    self.assertIn(option.replace("-", r"\-"), page)

    def test_exit_status_is_the_table_of_the_tool_reference(self):
        path = os.environ.get("STATICHEX_MAN_PAGE")
        if not path:
            self.skipTest("help2man was not found: no manual page built")
        with gzip.open(path, "rt") as f:
            page = f.read()
        with open(os.path.join(ROOT, "docs", "tool.md"), encoding="utf-8") as f:
            reference = f.read()
        table = reference.split("\n## Exit statuses\n", 1)[1].split("\n## ", 1)[0]
        rows = dict(re.findall(r"^\| (\d+) \| (.+) \|$", table, re.MULTILINE))
        self.assertEqual(sorted(rows, key=int), ["0", "1", "2", "3", "130"])
        section = page.split('.SH "EXIT STATUS"\n', 1)[1].split("\n.SH ", 1)[0]
        shown = dict(re.findall(r"^\.TP\n\.B (\d+)\n(.+)$", section, re.MULTILINE))
        self.assertEqual(shown.keys(), rows.keys())
        for status, meaning in rows.items():
            with self.subTest(status=status):
                text = shown[status].replace(r"\fB", "`").replace(r"\fR", "`")
                self.assertEqual(text.replace(r"\-", "-").replace(r"\e", "\\"), meaning)

    def test_examples_keep_setup_codes_off_the_command_line(self):
        path = os.environ.get("STATICHEX_MAN_PAGE")
        if not path:
            self.skipTest("help2man was not found: no manual page built")
        with gzip.open(path, "rt") as f:
            page = f.read()
        examples = page.split(".SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0].replace(r"\-", "-")
        self.assertIn("--setup-code -", examples)
        self.assertNotRegex(examples, r"--setup-code [0-9]|[0-9]{3}-[0-9]{2}-[0-9]{3}|\b[0-9]{8}\b")
        # SEE ALSO names what the Debian package ships.
        self.assertIn("/usr/share/doc/statichex/README.md", page.replace(r"\-", "-"))


if __name__ == "__main__":
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main()
