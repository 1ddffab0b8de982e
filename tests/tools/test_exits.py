#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of how the statichex tool ends and what it takes from
people: a reader that goes away (SIGPIPE), SIGQUIT, no core dump, a setup
code typed on a terminal, standard input that is a terminal, and devices
CSVs as spreadsheets export them.

Usage: test_exits.py [--run-with WORD]... [--wine] STATICHEX_BINARY [unittest arguments]

Under Wine the parts that need POSIX signals, core files or a
pseudo-terminal are skipped; the rest runs against statichex.exe.

Oracles: the records are read with Python's csv module and every label's
verifier recomputed with Python's integers (tests/support/batch_run_case).
"""
import functools
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from batch_run_case import RunTest, devices, wait_for_new_manifest  # noqa: E402
from statichex_oracle import field, parse_hex  # noqa: E402

try:  # POSIX only
    import pty
    import resource
    import termios
except ImportError:
    pty = resource = termios = None


def skip_unless_posix(case):
    """Under Wine (known only once the arguments are read) the test is skipped."""
    if tool.WINE or pty is None:
        case.skipTest("POSIX signals, core files and terminals")


def posix_only(test):
    @functools.wraps(test)
    def run_on_posix(self, *args, **kwargs):
        skip_unless_posix(self)
        return test(self, *args, **kwargs)
    return run_on_posix


def read_until(fd, text, timeout=30):
    """Reads from fd until text has arrived; returns everything read."""
    got = b""
    deadline = time.time() + timeout
    while text not in got and time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += chunk
    return got


def no_core_files(directory):
    return [f for f in os.listdir(directory) if f == "core" or f.startswith("core.")]


class AbnormalExitTest(RunTest):
    def assertRecordsTrue(self):
        self.assertManifestTrue()
        self.assertLabelsMatchImages()
        self.assertFalse([f for f in os.listdir(self.out) if f.startswith(".statichex-tmp")])

    def test_reader_going_away_mid_run(self):
        # `batch ... 2>&1 | head -1`: the run's further progress lines meet a
        # closed pipe; it finishes every row and its records, and exits 2.
        csv_path = self.write("devices.csv", devices(1500, codes=False))
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        first = p.stdout.readline()
        p.stdout.close()
        self.assertEqual(p.wait(timeout=600), 2, first)
        statuses = {r["status"] for r in self.manifest()}
        self.assertEqual(statuses, {"written"})
        self.assertRecordsTrue()

    def test_lost_output_of_other_commands_exits_2(self):
        image = self.path("a.hex")
        tool.run("gen", "--example", "-o", image, check=0)
        csv_path = self.write("devices.csv", devices(2))
        tool.run("batch", csv_path, "-o", self.out, "-q", check=0)
        cases = [
            ["verify", image, "--setup-code", "12345678"],
            ["verify", self.out],
            ["batch", csv_path, "--dry-run"],
            ["inspect", image],
            ["gen", "--example"],
            ["version"],
            ["--help"],
        ]
        for args in cases:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.close(read_end)  # no reader from the start
                p = subprocess.run([*tool.TOOL, *args], stdout=write_end, stderr=subprocess.PIPE,
                                   text=True, timeout=600)
                os.close(write_end)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("cannot write to standard output", p.stderr)
                if args[0] == "batch" or args[1:2] == [self.out]:
                    # Said by the command itself, not only by the exit's
                    # last check of the stream.
                    self.assertIn(f"statichex: {args[0]}: cannot write to standard output",
                                  p.stderr)

    def test_lost_result_lines_are_reported_by_their_command(self):
        # verify's result line and emulate's protocol lines are checked as
        # they are written: the command itself says it lost them, and
        # emulate stops there rather than wait for a client's line.
        if not os.path.exists("/dev/full"):
            self.skipTest("no /dev/full")
        image = self.path("a.hex")
        tool.run("gen", "--example", "-o", image, check=0)
        cases = [("verify", [image, "--setup-code", "12345678"]), ("emulate", [image])]
        for command, args in cases:
            with self.subTest(command=command):
                with open("/dev/full", "w") as full:
                    p = subprocess.run([*tool.TOOL, command, *args], stdout=full,
                                       stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True, timeout=600)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(f"statichex: {command}: cannot write to standard output", p.stderr)

    def test_failed_random_source_is_an_internal_failure(self):
        # The tool's own draws (a fresh UUID, the client's secret, a run's
        # setup code) fail: status 3, the machine's failure, not the input's.
        image = self.path("a.hex")
        tool.run("gen", "--example", "-o", image, check=0)
        csv_path = self.write("devices.csv", "base,setup_id,name\n30000,AB,drawn\n")
        env = dict(os.environ, STATICHEX_TEST_FAIL_RANDOM="1")
        cases = [
            (["batch", csv_path, "-o", self.out, "-q"], "the random source failed"),
            (["gen", "--base", "0", "--setup-code", "-", "--setup-id", "AB", "--payload", "aGk="],
             "statichex: gen: the random source failed"),
            (["verify", image, "--setup-code", "-"], "failed: exchange: the client cannot compute A"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                p = subprocess.run([*tool.tool_for(self, env), *args], input="12345678\n", env=env,
                                   capture_output=True, text=True, timeout=600)
                self.assertEqual(p.returncode, 3, p.stderr)
                self.assertIn(message, p.stdout + p.stderr)

    def test_failed_system_hash_is_an_internal_failure(self):
        # The system's SHA-256 fails from its Nth call on: before the run
        # (nothing written), for a row's image mid-run (the row fails, the
        # records say so), and in verify DIR: status 3 each time.
        csv_path = self.write("devices.csv", "base,setup_id,name\n30000,AB,a\n30000,AC,b\n")
        run = lambda args, n: subprocess.run(  # noqa: E731
            [*tool.tool_for(self, {"STATICHEX_TEST_FAIL_SHA256": ""}), *args],
            env=dict(os.environ, STATICHEX_TEST_FAIL_SHA256=str(n)),
            capture_output=True, text=True, timeout=600)
        p = run(["batch", csv_path, "-o", self.out, "-q"], 1)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("statichex: batch: the system's SHA-256 failed: the run's records could not "
                      "hold its images' digests; nothing written", p.stderr)
        self.assertFalse(os.path.exists(self.out))
        # The probe and both rows' keys succeed; the first image's digest fails.
        p = run(["batch", csv_path, "-o", self.out, "-q", "-j", "1", "--keep-going"], 4)
        self.assertEqual(p.returncode, 3, p.stderr)
        self.assertIn("the system's SHA-256 failed", p.stderr)
        with open(os.path.join(self.out, "manifest.csv")) as f:
            statuses = [line.split(",")[6] for line in f.read().splitlines()[1:]]
        self.assertIn("failed", statuses)
        self.assertEqual(tool.run("batch", csv_path, "-o", self.out, "-q").returncode, 0)
        p = run(["verify", self.out], 1)
        self.assertEqual(p.returncode, 3, p.stdout + p.stderr)
        self.assertIn("the system's SHA-256 failed", p.stdout)

    @posix_only
    def test_sigquit_mid_run_is_an_interrupt_and_leaves_no_core(self):
        csv_path = self.write("devices.csv", devices(3000, codes=False))
        manifest = os.path.join(self.out, "manifest.csv")
        unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "2", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=self.dir,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, unlimited))
        wait_for_new_manifest(p, manifest, None)
        p.send_signal(signal.SIGQUIT)
        out, err = p.communicate(timeout=600)
        self.assertEqual(p.returncode, 130, err)
        self.assertIn("interrupted", err)
        self.assertIn("not-run", {r["status"] for r in self.manifest()})
        self.assertRecordsTrue()
        self.assertEqual(no_core_files(self.dir) + no_core_files(self.out), [])

    @posix_only
    @unittest.skipUnless(sys.platform.startswith("linux"), "/proc")
    def test_no_core_dump_while_secrets_are_in_memory(self):
        # Started with `ulimit -c unlimited`. The kernel hands the /proc
        # entries of a process that is not dumpable to root, so the tool
        # runs as a user other than root (nobody, when the test is root).
        image = self.path("a.hex")
        tool.run("gen", "--example", "-o", image, check=0)
        user = os.geteuid()
        program = list(tool.TOOL)
        env = None
        if user == 0:
            user = 65534
            os.chmod(self.dir, 0o755)
            os.chmod(image, 0o644)
            # A build under /root (mode 0700, as on a fresh system) is out of
            # that user's reach: the tool and its shared library run from
            # the workspace instead.
            program[-1] = shutil.copy2(program[-1], self.dir)
            libraries = subprocess.run(["ldd", program[-1]], capture_output=True, text=True).stdout
            for path in re.findall(r"=> (\S*libstatichex\.so\S*)", libraries):
                shutil.copy2(path, self.dir)
            env = dict(os.environ, LD_LIBRARY_PATH=self.dir)
        unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)

        def start(*args):
            def prepare():
                resource.setrlimit(resource.RLIMIT_CORE, unlimited)
                if os.geteuid() != user:
                    os.setuid(user)
            try:
                return subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, preexec_fn=prepare, env=env)
            except subprocess.SubprocessError:
                self.skipTest("cannot start a process as user %d" % user)

        def owner(p):
            return os.stat("/proc/%d/status" % p.pid).st_uid

        # A process that dumps shows its owner in /proc: the check can fail.
        control = start("sleep", "60")
        # emulate holds the image's salt and verifier and waits for "A <hex>".
        p = start(*program, "emulate", image)
        try:
            self.assertEqual(owner(control), user)
            self.assertTrue(p.stdout.readline().startswith(b"salt "))
            with open("/proc/%d/limits" % p.pid) as f:
                core = [line.split()[4:6] for line in f if line.startswith("Max core file size")]
            self.assertEqual(core, [["0", "0"]])
            self.assertNotEqual(owner(p), user, "the tool is dumpable")
        finally:
            for process in (control, p):
                process.kill()
                process.communicate()


class TerminalTest(tool.Workspace):
    """Standard input is the slave of a pseudo-terminal; what the terminal
    echoes comes out at its master."""

    def setUp(self):
        skip_unless_posix(self)
        super().setUp()
        self.master, self.slave = pty.openpty()
        attributes = termios.tcgetattr(self.slave)
        attributes[3] |= termios.ECHO
        termios.tcsetattr(self.slave, termios.TCSANOW, attributes)

    def tearDown(self):
        os.close(self.slave)
        os.close(self.master)
        super().tearDown()

    def start(self, *args):
        return subprocess.Popen([*tool.TOOL, *args], stdin=self.slave, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=self.dir)

    def echo_is_on(self):
        return bool(termios.tcgetattr(self.slave)[3] & termios.ECHO)

    def test_setup_code_typed_on_a_terminal_is_not_echoed(self):
        p = self.start("gen", "--base", "30000", "--setup-code", "-", "--setup-id", "AB")
        prompt = read_until(p.stderr.fileno(), b": ")
        self.assertIn(b"setup code", prompt)
        os.write(self.master, b"31415926\n")
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, err)
        echoed = read_until(self.master, b"\n", timeout=1)
        self.assertNotIn(b"3141", echoed)
        self.assertNotIn(b"3141", prompt + err)
        memory, _ = parse_hex(out.decode())
        self.assertEqual(int.from_bytes(field(memory, 0x30000, 0, 4), "little"), 31415926)
        self.assertTrue(self.echo_is_on())

    def test_interrupt_while_typing_gives_the_echo_back(self):
        p = self.start("verify", self.write("a.hex", tool.run("gen", "--example", check=0).stdout),
                       "--setup-code", "-")
        read_until(p.stderr.fileno(), b": ")
        self.assertFalse(self.echo_is_on())
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=60)
        self.assertEqual(p.returncode, 130)
        self.assertTrue(self.echo_is_on())

    def test_emulate_on_a_terminal_says_what_it_waits_for(self):
        p = self.start("emulate", self.write("a.hex", tool.run("gen", "--example", check=0).stdout))
        said = read_until(p.stderr.fileno(), b'"M <hex>"')
        self.assertIn(b'reading the client\'s lines from the terminal: "A <hex>"', said)
        os.write(self.master, b"A zz\n")
        out, _ = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"error malformed line, expected A", out)

    def test_input_from_a_terminal_says_how_to_give_it(self):
        image = self.write("a.hex", tool.run("gen", "--example", check=0).stdout)
        run_dir = self.path("run")
        tool.run("batch", self.write("d.csv", "base,setup_id\n30000,AB\n"), "-o", run_dir, check=0)
        cases = [
            ["batch", "-", "-o", "out"],
            ["verify", run_dir, "--csv", "-"],
            ["gen", "-"],
            ["gen", "--base", "30000", "--setup-code", "31415926", "--setup-id", "AB",
             "--payload-file", "-"],
            ["inspect", "-"],
            ["verify", "-", "--setup-code", "12345678"],
        ]
        os.mkdir(self.path("out"))
        for args in cases:
            with self.subTest(args=args):
                p = self.start(*args)
                out, err = p.communicate(timeout=60)
                self.assertEqual(p.returncode, 2, err)
                self.assertEqual(out, b"")
                self.assertIn(b"standard input is a terminal", err)
                self.assertIn(b"'< FILE'", err)
        self.assertEqual(sorted(os.listdir(self.path("out"))), [])
        self.assertTrue(os.path.exists(image))


class SpreadsheetCsvTest(RunTest):
    ROWS = [("a", "30000", "31415926", "AB"), ("b", "30000", "", "CD")]

    def export(self, separator, rows=None):
        lines = [("name", "base", "setup_code", "setup_id")] + (rows or self.ROWS)
        return "".join(separator.join(r) + "\r\n" for r in lines)

    def test_other_separators_are_named_and_read(self):
        cases = [  # separator in the file, --separator, what the refusal says
            (";", ";", ["separated by ';', not ','", "--separator ';'"]),
            ("\t", "tab", ["separated by a tab, not ','", "--separator tab"]),
            ("|", "|", None),
        ]
        for separator, option, says in cases:
            with self.subTest(separator=separator):
                out = self.path("out-%d" % ord(separator))
                path = self.write("devices.csv", self.export(separator))
                if says is not None:
                    p = self.batch(self.export(separator), check=2, out=out)
                    for text in says:
                        self.assertIn(text, p.stderr)
                    self.assertIn("devices.csv:1:1", p.stderr)
                    self.assertFalse(os.path.exists(out))
                self.batch(self.export(separator), "--separator", option, out=out)
                labels = self.assertLabelsMatchImages(out)
                self.assertEqual([r["name"] for r in labels], ["a", "b"])
                self.assertEqual(labels[0]["setup_code"], "314-15-926")
                tool.run("verify", out, "--csv", path, "--separator", option, check=0)
        # A comma-separated file read with a separator it does not have.
        p = self.batch(self.export(","), "--separator", ";", check=2)
        self.assertIn("separated by ',', not ';': read the file without --separator", p.stderr)
        # Only where a devices CSV is read.
        image = self.path("a.hex")
        tool.run("gen", "--example", "-o", image, check=0)
        for args in ([out, "--separator", ";"], [image, "--setup-code", "12345678", "--separator", ";"]):
            self.assertIn("--separator", tool.run("verify", *args, check=2).stderr)
        for bad in ["ab", "x", "7", '"']:
            p = self.batch(self.export(","), "--separator", bad, check=2)
            self.assertIn("--separator", p.stderr)

    def test_utf16_is_named(self):
        text = self.export(",")
        for encoding, bom in [("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")]:
            with self.subTest(encoding):
                self.write("devices.csv", bom + text.encode(encoding), "wb")
                for args in (["batch", self.path("devices.csv"), "-o", self.out],
                             ["batch", self.path("devices.csv"), "--dry-run"]):
                    p = tool.run(*args, check=2)
                    self.assertIn("devices.csv:1:1: the file is UTF-16", p.stderr)
                    self.assertIn("save it as CSV UTF-8", p.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_blank_rows_and_unnamed_columns(self):
        header = "name,base,setup_code,setup_id,,\n"
        self.batch(header + "a,30000,,AB,,\n" + ",,,,,\n" * 3 + "\n")
        self.assertEqual([r["name"] for r in self.labels()], ["a"])
        cases = [  # body, where the refusal points, what it says
            ("a,30000,,AB,,\n,,,,,\nb,30000,,CD,,\n", "devices.csv:3:1", "empty row"),
            ("a,30000,,AB,,x\n", "devices.csv:2:14", "a value in column 6, which has no name"),
        ]
        for body, where, says in cases:
            with self.subTest(says):
                p = self.batch(header + body, "--dry-run", check=2)
                self.assertIn("%s: %s" % (where, says), p.stderr)

    def test_no_device_rows_is_refused(self):
        run_dir = self.out
        self.batch(self.export(","))
        for text in ["name,base,setup_code,setup_id\n", "name,base,setup_code,setup_id\n,,,\n,,,\n"]:
            with self.subTest(text=text):
                out = self.path("empty")
                p = self.batch(text, check=2, out=out)
                self.assertIn("devices.csv: no device rows after the header", p.stderr)
                self.assertFalse(os.path.exists(out))
                tool.run("verify", run_dir, "--csv", self.path("devices.csv"), check=2)


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
