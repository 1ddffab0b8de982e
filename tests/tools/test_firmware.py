#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the firmware side of the statichex tool: gen merged
with an application firmware, check-layout, the output formats and verify
--read-back of flash dumps.

Usage: test_firmware.py [--run-with WORD]... [--wine] STATICHEX_BINARY
                        [unittest arguments, e.g. a class name]

Independent oracles: Python's intelhex (package python3-intelhex) writes
the firmware files and reads the merged ones back; the static data's
fields are read here byte by byte and its verifier recomputed with Python's
integers (tests/support/statichex_oracle).
"""
import csv
import hashlib
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from statichex_oracle import srp_verifier  # noqa: E402
from tool_under_test import read  # noqa: E402

try:
    import intelhex
except ImportError:
    # Debian's python3-intelhex is pure Python, in Debian's dist-packages,
    # which another interpreter (a virtual environment's) may not search.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import intelhex
    except ImportError:
        intelhex = None

CODE = 31415926
BASE = 0x08002000
LOW, HIGH = 0x08000000, 0x08004000  # the firmware's two segments, 8 KiB each
SEGMENT = 0x2000
START = 0x08000131


def firmware_bytes(start, n):
    """A fixed sequence of bytes for a segment, different per segment."""
    state = start & 0xFFFF
    out = bytearray()
    for _ in range(n):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append(state >> 16 & 0xFF)
    return bytes(out)


@unittest.skipIf(intelhex is None, "python3-intelhex is not installed")
class FirmwareWorkspace(tool.Workspace):
    def setUp(self):
        super().setUp()
        self.code_file = self.write("code.txt", "%08d\n" % CODE)

    def firmware(self, name="app.hex", segments=((LOW, SEGMENT), (HIGH, SEGMENT)), fill=None,
                 start=START):
        """Writes a firmware with intelhex: the segments' bytes, optionally
        a region (start, length, value) filled, and a start address."""
        h = intelhex.IntelHex()
        for s, n in segments:
            h.frombytes(firmware_bytes(s, n), offset=s)
        if fill is not None:
            s, n, value = fill
            h.frombytes(bytes([value]) * n, offset=s)
        if start is not None:
            h.start_addr = {"EIP": start}
        path = self.path(name)
        h.write_hex_file(path)
        return path, h

    def gen(self, *args, check=0, base=BASE, payload=None):
        extra = ["--payload", payload] if payload else []
        with open(self.code_file) as code:
            p = subprocess.run([*tool.TOOL, "gen", "--base", "%X" % base, "--setup-code", "-",
                                "--setup-id", "7QXV", *extra, *args], stdin=code,
                               capture_output=True, timeout=600)
        self.assertEqual(p.returncode, check, (args, p.stdout, p.stderr))
        return p

    def static_fields(self, memory, base=BASE):
        """The setup code and ID and the verifier check, read byte by byte."""
        code = int.from_bytes(bytes(memory[base + i] for i in range(4)), "little")
        setup_id = bytes(memory[base + 4 + i] for i in range(4)).rstrip(b"\0")
        salt = bytes(memory[base + 0x100 + i] for i in range(16))
        verifier = int.from_bytes(bytes(memory[base + 0x110 + i] for i in range(384)), "big")
        return code, setup_id, verifier == srp_verifier(salt, code)


class MergeTest(FirmwareWorkspace):
    def test_merged_hex_is_the_union_of_firmware_and_static_data(self):
        app, firmware = self.firmware()
        out = self.path("device.hex")
        self.gen("--firmware", app, "-o", out)
        merged = intelhex.IntelHex(out)
        # Every firmware byte as it was; every other byte the static data's,
        # which covers exactly its fields: 0x000-0x007 and 0x100-0x28F.
        firmware_addresses = set(firmware.addresses())
        for a in firmware_addresses:
            self.assertEqual(merged[a], firmware[a], hex(a))
        static = sorted(set(merged.addresses()) - firmware_addresses)
        expected = [BASE + i for i in range(8)] + [BASE + 0x100 + i for i in range(400)]
        self.assertEqual(static, expected)
        self.assertEqual(self.static_fields(merged), (CODE, b"7QXV", True))
        self.assertEqual(merged.start_addr, {"EIP": START})
        # The tool's own reader agrees, read as a device's flash.
        tool.run("verify", "--read-back", out, "--base", "%X" % BASE, "--setup-code", "%08d" % CODE,
               check=0)
        self.assertMode(out, 0o600)

    def test_bin_and_srec_hold_the_same_flash(self):
        app, firmware = self.firmware()
        out = self.path("device.bin")
        p = self.gen("--firmware", app, "--format", "bin", "-o", out)
        self.assertIn(b"start address 0x08000131", p.stderr)
        data = read(out, "rb")
        self.assertEqual(len(data), HIGH + SEGMENT - LOW)
        self.assertEqual(data[:SEGMENT], firmware_bytes(LOW, SEGMENT))
        self.assertEqual(data[BASE - LOW + 8:BASE - LOW + 0x100], b"\xFF" * 0xF8)
        merged = intelhex.IntelHex()
        merged.frombytes(data, offset=LOW)
        self.assertEqual(self.static_fields(merged), (CODE, b"7QXV", True))
        merged_srec = self.gen("--firmware", app, "--format", "srec").stdout.decode()
        self.assertTrue(merged_srec.endswith("\nS70508000131C0\n"))
        text = self.gen("--format", "srec").stdout.decode()
        lines = text.splitlines()
        self.assertEqual(lines[0], "S0030000FC")
        self.assertTrue(all(line.startswith("S3") for line in lines[1:-2]), lines)
        self.assertEqual(lines[-1], "S70500000000FA")

    def test_erased_value_fills_a_bin_without_firmware(self):
        self.gen("--format", "bin", "--erased", "0x00", "-o", self.path("d.bin"))
        data = read(self.path("d.bin"), "rb")
        self.assertEqual(len(data), 0x290)
        self.assertEqual(data[8:0x100], b"\0" * 0xF8)


class LayoutTest(FirmwareWorkspace):
    """The refusals at each edge of the static data's span, through gen and
    check-layout alike: gen exits 2, check-layout 1, both naming the ranges."""

    def check(self, segments, expect_ok, *flags, fill=None, base=BASE, message=None):
        app, _ = self.firmware(segments=segments, fill=fill)
        p = self.gen("--firmware", app, *flags, "-o", self.path("d.hex"), base=base,
                     check=0 if expect_ok else 2)
        layout = tool.run("check-layout", "--firmware", app, "--base", "%X" % base, *flags,
                        check=0 if expect_ok else 1)
        if message:
            self.assertIn(message, p.stderr.decode())
            self.assertIn(message, layout.stdout.split("\nfailed: ", 1)[1])
        return p

    def test_edges(self):
        span_end = BASE + 0x290  # five-line, no payload
        cases = [
            ("adjacent below", [(LOW, BASE - LOW)], True, (), None),
            ("adjacent above", [(span_end, 0x100)], True, (), None),
            ("one byte at the start", [(LOW, BASE - LOW + 1)], False, (),
             "the static data (0x08002000-0x0800228F) overlaps the firmware's data at "
             "0x08002000-0x08002000"),
            ("one byte at the end", [(span_end - 1, 0x10)], False, (),
             "overlaps the firmware's data at 0x0800228F-0x0800228F"),
            ("in the gap", [(BASE + 0x80, 1)], False, (), "0x08002080-0x08002080"),
            ("page shared", [(span_end, 0x10)], False, ("--page-size", "1K"),
             "the erase page 0x08002000-0x080023FF (page size 1024) would hold both"),
            ("next page free", [(BASE + 0x400, 0x10)], True, ("--page-size", "0x400"), None),
        ]
        for name, segments, ok, flags, message in cases:
            with self.subTest(name):
                self.check(segments, ok, *flags, message=message)

    def test_erased_exception(self):
        segments = [(LOW, SEGMENT)]
        fill = (BASE, 0x400, 0xFF)  # the firmware ships its reserved page filled
        self.check(segments, False, fill=fill, message="overlaps the firmware's data at "
                   "0x08002000-0x0800228F")
        self.check(segments, True, "--erased", "0xFF", fill=fill)
        self.check(segments, True, "--erased", "0xFF", "--page-size", "1K", fill=fill)
        self.check(segments, False, "--erased", "0x00", fill=fill,
                   message="which is not all 00")
        # The merged file leaves the filled bytes of the span out: the static
        # data stands alone there, the rest of the page stays the firmware's.
        app, _ = self.firmware(segments=segments, fill=fill)
        out = self.path("merged.hex")
        self.gen("--firmware", app, "--erased", "0xFF", "-o", out)
        merged = intelhex.IntelHex(out)
        self.assertNotIn(BASE + 8, merged.addresses())
        self.assertEqual(merged[BASE + 0x290], 0xFF)
        self.assertEqual(self.static_fields(merged), (CODE, b"7QXV", True))

    def test_bad_usage_and_bad_firmware(self):
        app, _ = self.firmware()
        cases = [
            (("--page-size", "1K"), "--page-size checks the layout against a --firmware"),
            (("--firmware", app, "--page-size", "1000"), "--page-size must be a power of two"),
            (("--firmware", app, "--erased", "0x100"), "--erased must be one byte"),
            (("--format", "elf"), "--format must be hex, bin or srec, not 'elf'"),
            (("--firmware", self.path("missing.hex")), "missing.hex"),
        ]
        for flags, message in cases:
            with self.subTest(flags):
                self.assertIn(message, self.gen(*flags, check=2).stderr.decode())
        bad = self.write("bad.hex", ":0100000000FE\n:00000001FF\n")
        self.assertIn("bad.hex:1:12: checksum FE should be FF",
                      self.gen("--firmware", bad, check=2).stderr.decode())

    def test_firmware_from_a_fifo_or_link_is_refused_at_once(self):
        # tool.WINE is known only once the arguments are read, after the
        # decorators ran: Wine follows a link as Windows would not see it.
        if sys.platform == "win32" or tool.WINE:
            self.skipTest("FIFOs and links are POSIX")
        app, _ = self.firmware()
        fifo = self.path("fifo.hex")
        os.mkfifo(fifo)
        link = self.path("link.hex")
        os.symlink(app, link)
        for path in (fifo, link):
            with self.subTest(path):
                self.assertIn("not a regular file",
                              self.gen("--firmware", path, check=2).stderr.decode())


class ReadBackTest(FirmwareWorkspace):
    def setUp(self):
        super().setUp()
        self.app, _ = self.firmware()
        self.bin = self.path("device.bin")
        self.gen("--firmware", self.app, "--format", "bin", "--payload", "SGVsbG8=", "-o", self.bin)

    def verify(self, dump, *flags, check, code=CODE):
        p = tool.run("verify", "--read-back", dump, *flags, "--setup-code", "%08d" % code,
                   check=check)
        return p.stdout + p.stderr

    def test_good_dump_as_bin_and_as_hex(self):
        self.assertTrue(self.verify(self.bin, "--base", "%X" % BASE, "--dump-start", "%X" % LOW,
                                    check=0).startswith("ok\n"))
        h = intelhex.IntelHex()
        h.frombytes(read(self.bin, "rb"), offset=LOW)
        hex_dump = self.path("dump.hex")
        h.write_hex_file(hex_dump)
        self.assertIn("ok", self.verify(hex_dump, "--base", "%X" % BASE, check=0))
        # A bin dump of the static data's page alone, starting at the base.
        page = self.write("page.bin", read(self.bin, "rb")[BASE - LOW:BASE - LOW + 0x800], "wb")
        self.assertIn("ok", self.verify(page, "--base", "%X" % BASE, check=0))

    def test_faulty_dumps(self):
        data = bytearray(read(self.bin, "rb"))
        data[BASE - LOW + 0x110 + 100] ^= 0x01  # one bit of the verifier
        changed = self.write("changed.bin", bytes(data), "wb")
        self.assertIn("failed: verifier",
                      self.verify(changed, "--base", "%X" % BASE, "--dump-start", "%X" % LOW,
                                  check=1))
        # Another device's dump: its code is not this label's.
        other = self.path("other.bin")
        self.code_file = self.write("code2.txt", "27182818\n")
        self.gen("--format", "bin", "-o", other)
        self.assertIn("failed: setup code", self.verify(other, "--base", "%X" % BASE, check=1))
        # The right dump read at a wrong base.
        self.assertIn("failed: layout",
                      self.verify(self.bin, "--base", "%X" % (BASE + 0x100), "--dump-start",
                                  "%X" % LOW, check=1))
        # A base the dump does not reach.
        self.assertIn("does not reach the base address",
                      self.verify(self.bin, "--base", "%X" % (LOW - 0x1000), "--dump-start",
                                  "%X" % LOW, check=2))

    def test_firmware_right_behind_the_static_data(self):
        # The firmware's first byte follows the static data's last field: the
        # dump is read one span at a time, never past the static data.
        for payload, span in ((None, 0x290), ("SGVsbG8=", 0x314 + 5)):
            with self.subTest(span=span):
                app, _ = self.firmware(name="tight.hex", segments=((BASE + span, 0x100),))
                out = self.path("tight.bin")
                self.gen("--firmware", app, "--format", "bin", "-o", out, payload=payload)
                self.assertTrue(self.verify(out, "--base", "%X" % BASE, check=0).startswith("ok\n"))

    def test_fifo_dump_is_refused_at_once(self):
        if sys.platform == "win32" or tool.WINE:
            self.skipTest("FIFOs are POSIX")
        fifo = self.path("dump.bin")
        os.mkfifo(fifo)
        self.assertIn("not a regular file", self.verify(fifo, "--base", "%X" % BASE, check=2))

    def test_inspect_reads_a_device_file_at_its_base(self):
        p = tool.run("inspect", "--base", "%X" % BASE, "--dump-start", "%X" % LOW, self.bin,
                     check=0)
        self.assertIn("base address:   0x%08X\n" % BASE, p.stdout)
        self.assertIn("setup ID:       7QXV\n", p.stdout)
        self.assertIn("payload:        SGVsbG8=\n", p.stdout)
        # Without --base a merged file is no image: its start record is refused.
        merged = self.path("device.hex")
        self.gen("--firmware", self.app, "-o", merged)
        self.assertIn("record type 05 is not 00, 01 or 04",
                      tool.run("inspect", merged, check=2).stderr)
        self.assertIn("needs --base",
                      tool.run("inspect", "--dump-start", "0", merged, check=2).stderr)

    def test_usage(self):
        self.assertIn("--read-back needs --base", self.verify(self.bin, check=2))
        self.assertIn("give an IMAGE or --read-back DUMP, not both",
                      tool.run("verify", self.bin, "--read-back", self.bin, "--base", "0",
                             "--setup-code", "%08d" % CODE, check=2).stderr)


class RunWorkspace(FirmwareWorkspace):
    """A run of one device per base of BASES, and its records."""
    BASES = (BASE, BASE + 0x800)

    def devices(self, bases=None):
        return self.write("devices.csv", "base,setup_id,name\n" + "".join(
            "%X,AB%02d,dev%d\n" % (b, i, i) for i, b in enumerate(bases or self.BASES)))

    def batch(self, *args, check=0, csv=None):
        return tool.run("batch", csv or self.devices(), "-o", self.path("run"), "-q", *args,
                      check=check)

    def manifest(self):
        with open(self.path("run", "manifest.csv")) as f:
            return list(csv.DictReader(f))

    def labels(self):
        with open(self.path("run", "labels.csv")) as f:
            return {r["row"]: r["setup_code"].replace("-", "") for r in csv.DictReader(f)}

    def device_memory(self, entry):
        """A device file read back with intelhex (bin from its first address)."""
        path = self.path("run", entry["file"])
        memory = intelhex.IntelHex()
        if entry["format"] == "bin":
            memory.frombytes(read(path, "rb"), offset=int(entry["low"], 16))
        elif entry["format"] == "srec":
            for line in read(path).splitlines():
                record = bytes.fromhex(line[2:])
                self.assertEqual(sum(record) & 0xFF, 0xFF, line)  # ones' complement checksum
                width = {"1": 2, "2": 3, "3": 4}.get(line[1])
                if width:
                    memory.frombytes(record[1 + width:-1],
                                     offset=int.from_bytes(record[1:1 + width], "big"))
        else:
            memory.loadfile(path, format="hex")
        return memory

    def assertDevices(self, firmware, fmt, status):
        rows = self.manifest()
        codes = self.labels()
        self.assertEqual(len(rows), len(self.BASES))
        for entry, base in zip(rows, self.BASES):
            self.assertEqual((entry["status"], entry["format"]), (status, fmt))
            self.assertTrue(entry["file"].endswith("." + fmt), entry)
            path = self.path("run", entry["file"])
            self.assertEqual(entry["sha256"], hashlib.sha256(read(path, "rb")).hexdigest())
            memory = self.device_memory(entry)
            for a in range(LOW, LOW + 64):
                self.assertEqual(memory[a], firmware[a], hex(a))
            code, _, verifier_ok = self.static_fields(memory, base)
            self.assertEqual((code, verifier_ok), (int(codes[entry["row"]]), True))
        return {e["row"]: read(self.path("run", e["file"]), "rb") for e in rows}


class BatchTest(RunWorkspace):
    """batch --firmware/--format: each row's base checked before anything is
    written, the files merged and in the format, verify DIR and reruns."""

    def test_merged_runs_verify_and_keep_or_remake_with_the_same_codes(self):
        app, firmware = self.firmware()
        self.batch("--firmware", app, "--format", "bin")
        self.assertEqual(self.manifest()[0]["firmware_sha256"],
                         hashlib.sha256(read(app, "rb")).hexdigest())
        first = self.assertDevices(firmware, "bin", "written")
        codes = self.labels()
        tool.run("verify", self.path("run"), check=0)
        # A rerun with the same firmware and format keeps every file.
        self.batch("--firmware", app, "--format", "bin")
        self.assertEqual(self.assertDevices(firmware, "bin", "kept"), first)
        # A changed file fails verify DIR.
        path = self.path("run", self.manifest()[0]["file"])
        data = bytearray(first["1"])
        data[BASE - LOW + 0x200] ^= 1
        self.write(path, bytes(data), "wb")
        self.assertIn("SHA-256", tool.run("verify", self.path("run"), check=1).stdout)
        self.write(path, first["1"], "wb")
        # Another firmware, then another format: every file made again with
        # the code its label shows.
        app2, firmware2 = self.firmware("app2.hex", segments=((LOW, SEGMENT),), start=None)
        for fw_path, fw, fmt in ((app2, firmware2, "bin"), (app2, firmware2, "srec"),
                                 (app, firmware, "hex")):
            p = self.batch("--firmware", fw_path, "--format", fmt)
            self.assertDevices(fw, fmt, "written")
            self.assertEqual(self.labels(), codes, (fmt, p.stderr))
            self.assertIn("made again with the setup code its label shows", p.stderr)
            # The files of another format stand stale, which verify DIR
            # reports, until they are moved away.
            listed = {e["file"] for e in self.manifest()}
            stale = [n for n in os.listdir(self.path("run"))
                     if n.startswith("000") and n not in listed]
            if fmt != "bin":
                self.assertEqual(len(stale), len(self.BASES), stale)
                tool.run("verify", self.path("run"), check=1)
            for name in stale:
                os.remove(self.path("run", name))
            tool.run("verify", self.path("run"), check=0)

    def test_a_base_the_firmware_uses_is_refused_before_anything_is_written(self):
        app, _ = self.firmware()
        for base, where in ((HIGH - 0x10, "0x08004000-"), (LOW + SEGMENT - 1, "0x08001FFF-")):
            csv_path = self.devices((BASE, base))
            p = self.batch("--firmware", app, check=2, csv=csv_path)
            self.assertIn("devices.csv:3: row 2: the static data (0x%08X-" % base, p.stderr)
            self.assertIn("overlaps the firmware's data at " + where, p.stderr)
            self.assertFalse(os.path.exists(self.path("run")))
        # An adjacent base is taken; with --page-size, a page shared is not.
        self.batch("--firmware", app, csv=self.devices((LOW + SEGMENT, BASE + 0x800)))
        shutil.rmtree(self.path("run"))
        p = self.batch("--firmware", app, "--page-size", "16K", check=2,
                       csv=self.devices((LOW + SEGMENT,)))
        self.assertIn("erase page", p.stderr)


class RunReadBackTest(RunWorkspace):
    """verify DIR --read-back DUMPS: dumps of a merged bin run (as bin from
    the flash's first address and as HEX) matched to their devices, each
    fault reported for the dump it is in."""
    BASES = (BASE, BASE + 0x800, BASE + 0x1000)

    def setUp(self):
        super().setUp()
        self.app, _ = self.firmware()
        self.batch("--firmware", self.app, "--format", "bin")
        self.files = {e["row"]: self.path("run", e["file"]) for e in self.manifest()}

    def dumps(self, name, dumps):
        """A directory of dumps as a programmer station leaves them: the
        directory and each dump the user's own, closed to others."""
        folder = self.path(name)
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder, 0o700)
        for file, content in dumps.items():
            path = os.path.join(folder, file)
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o600)
        return folder

    def as_hex(self, data, offset=LOW):
        """A bin dump written as Intel HEX by intelhex, at its address."""
        h = intelhex.IntelHex()
        h.frombytes(data, offset=offset)
        out = self.path("as-hex.tmp")
        h.write_hex_file(out)
        return read(out, "rb")

    def good(self):
        return {"dev0.bin": read(self.files["1"], "rb"),
                "dev1.hex": self.as_hex(read(self.files["2"], "rb")),
                "dev2.bin": read(self.files["3"], "rb")}

    def verify(self, folder, *flags, check, run="run"):
        p = tool.run("verify", self.path(run), "--read-back", folder, "--dump-start", "%X" % LOW,
                     *flags, check=check)
        self.assertEqual(p.stderr, "")
        return p.stdout

    def test_every_dump_matched_and_checked(self):
        out = self.verify(self.dumps("dumps", self.good()), check=0)
        for i, dump in enumerate(("dev0.bin", "dev1.hex", "dev2.bin")):
            self.assertIn("dumps/%s: ok: row %d (dev%d, 000%d-dev%d.bin), its image; setup code "
                          "its label's; checked: layout, verifier, exchanges (both proofs), the "
                          "image's fields, code on the label\n" % (dump, i + 1, i, i + 1, i), out)
        self.assertIn("3 dumps read back, 3 matched to 3 of the 3 devices of", out)
        self.assertNoSecret(int(self.labels()["1"]), out)
        # A part of the line read back is fine: devices without a dump are
        # not problems.
        self.verify(self.dumps("some", {"dev1.hex": self.good()["dev1.hex"]}), check=0)

    def test_each_fault_is_the_dumps_own(self):
        good = self.good()
        changed = bytearray(good["dev0.bin"])
        changed[BASE - LOW + 0x110 + 200] ^= 0x10  # one byte of the verifier
        renamed = bytearray(good["dev0.bin"])
        renamed[BASE - LOW + 7] = ord("X")  # the setup ID, which the verifier does not cover
        shifted = self.as_hex(good["dev0.bin"][BASE - LOW:BASE - LOW + 0x290], offset=BASE + 0x400)
        other_csv = self.write("other.csv", read(self.devices()))
        tool.run("batch", other_csv, "-o", self.path("other"), "-q", "--firmware", self.app,
               "--format", "bin", check=0)
        other = read(self.path("other", self.manifest()[0]["file"]), "rb")
        open_to_others = self.dumps("open", {"dev0.bin": good["dev0.bin"]})
        os.chmod(os.path.join(open_to_others, "dev0.bin"), 0o644)
        cases = [
            ("verifier", {"dev0.bin": bytes(changed)},
             "dumps/dev0.bin: failed: row 1 (dev0, 0001-dev0.bin), its image",
             "dumps/dev0.bin: its verifier is not g^x mod N for its salt and setup code"),
            ("setup ID", {"dev0.bin": bytes(renamed)},
             "dumps/dev0.bin: failed: row 1 (dev0, 0001-dev0.bin), its image",
             "dumps/dev0.bin: its setup ID is not that of 0001-dev0.bin"),
            ("another run", {"dev0.bin": other},
             "dumps/dev0.bin: failed: no device of the run",
             "dumps/dev0.bin: matches no device of the run"),
            ("wrong base", {"dev0.hex": shifted}, "dumps/dev0.hex: failed: no device of the run",
             "dumps/dev0.hex: no static data at the run's base addresses: no static data at "
             "0x08002000: the setup code there is not a number of 8 digits"),
            ("one device twice", {"a.bin": good["dev0.bin"], "b.hex": self.as_hex(good["dev0.bin"])},
             "dumps/b.hex: failed: row 1 (dev0, 0001-dev0.bin), its image",
             "dumps/a.bin: row 1 is also the device of %s: one device read twice"
             % self.path("dumps", "b.hex")),
            ("no dump", {}, "dumps: 0 dumps read back", "dumps: holds no dump"),
        ]
        for name, dumps, line, problem in cases:
            with self.subTest(name):
                folder = self.dumps("dumps", dict(dumps, **{"dev1.hex": good["dev1.hex"]})
                                    if dumps else {})
                out = self.verify(folder, check=1)
                self.assertIn(line, out)
                self.assertIn(problem, out)
                if dumps:
                    self.assertIn("dumps/dev1.hex: ok: row 2", out)
        if not tool.WINE:
            folder = self.dumps("dumps", good)
            os.chmod(folder, 0o777)  # anyone could replace a dump
            self.assertIn(self.path("dumps") + " can be written by other users",
                          self.verify(folder, check=1))
            out = self.verify(open_to_others, check=1)
            self.assertIn("open/dev0.bin: failed: not read", out)
            self.assertIn("open/dev0.bin: open to other users (mode 0644)", out)

    def test_fifo_and_link_are_refused_at_once(self):
        if sys.platform == "win32" or tool.WINE:
            self.skipTest("FIFOs and links are POSIX")
        folder = self.dumps("dumps", {})
        os.mkfifo(os.path.join(folder, "fifo.bin"))
        os.symlink(self.files["1"], os.path.join(folder, "link.bin"))
        out = self.verify(folder, check=1)  # run's timeout: a FIFO is never waited on
        self.assertIn("dumps/fifo.bin: not a regular file", out)
        self.assertIn("dumps/link.bin: a symbolic link", out)

    def test_earlier_images_of_remade_devices(self):
        before = self.good()
        codes = self.labels()
        os.remove(self.files["2"])
        self.assertIn("made again with the setup code its label shows", self.batch(
            "--firmware", self.app, "--format", "bin").stderr)
        self.assertEqual(self.labels(), codes)
        self.assertNotEqual(read(self.files["2"], "rb"), before["dev1.hex"])
        out = self.verify(self.dumps("dumps", before), check=0)
        self.assertIn("dumps/dev1.hex: ok: row 2 (dev1, 0002-dev1.bin), an earlier image "
                      "(another salt than its file's: flashed before the image was made again); "
                      "setup code its label's; checked: layout, verifier, exchanges (both proofs), "
                      "the device's fields, code on the label\n", out)
        self.assertIn("dumps/dev0.bin: ok: row 1 (dev0, 0001-dev0.bin), its image;", out)
        self.assertIn("3 matched to 3 of the 3 devices of %s (1 an earlier image)"
                      % self.path("run"), out)
        # New codes for every device: the old dumps still match (their codes
        # are journaled) but hold codes the labels no longer show.
        self.batch("--firmware", self.app, "--format", "bin", "--new-codes")
        self.assertNotEqual(self.labels()["1"], codes["1"])
        out = self.verify(self.path("dumps"), check=1)
        self.assertIn("dumps/dev0.bin: failed: row 1 (dev0, 0001-dev0.bin), an earlier image", out)
        self.assertIn("dumps/dev0.bin: its setup code is not the one its label shows "
                      "(labels.csv): the device holds an earlier code", out)
        self.assertIn("3 failing", out)

    def test_an_edited_row_is_found_by_its_journaled_code(self):
        flashed = {"dev1.bin": read(self.files["2"], "rb")}
        self.write("devices.csv", read(self.devices()).replace("AB01", "XY01"))
        self.assertIn("its setup ID changed", tool.run(
            "batch", self.path("devices.csv"), "-o", self.path("run"), "-q", "--firmware",
            self.app, "--format", "bin", check=0).stderr)
        out = self.verify(self.dumps("dumps", flashed), check=1)
        self.assertIn("dumps/dev1.bin: failed: row 2 (dev1, 0002-dev1.bin), an earlier image", out)
        self.assertIn("dumps/dev1.bin: its setup ID is not that of 0002-dev1.bin", out)

    def test_each_device_read_with_its_erased_value(self):
        # Files filled with 0x00 (the manifest's fill): their gaps read as
        # unwritten flash only with that value, which --erased overrides.
        self.batch("--firmware", self.app, "--format", "bin", "--erased", "0x00")
        folder = self.dumps("dumps", {"dev0.bin": read(self.files["1"], "rb")})
        self.assertEqual(read(self.files["1"], "rb")[BASE - LOW + 8], 0)
        self.verify(folder, check=0)
        self.assertIn("bytes outside the static-data fields are not erased",
                      self.verify(folder, "--erased", "0xFF", check=1))

    def test_two_devices_alike_are_not_guessed_between(self):
        # Two rows with one setup ID and one given code: an earlier image of
        # either could be the other's. A third with that code but another
        # setup ID is not one of them.
        alike = self.write("alike.csv", "base,setup_id,setup_code,name\n" + "".join(
            "%X,%s,%08d,%s\n" % (BASE, setup_id, CODE, name)
            for setup_id, name in (("AB00", "one"), ("AB00", "two"), ("ZZ00", "three"))))
        tool.run("batch", alike, "-o", self.path("alike"), "-q", "--allow-duplicate-codes",
               check=0)
        # The same setup ID and code, another salt.
        tool.run("gen", "--base", "%X" % BASE, "--setup-code", "-", "--setup-id", "AB00", "-o",
               self.path("earlier.hex"), input=b"%08d\n" % CODE, text=False, check=0)
        folder = self.dumps("dumps", {"earlier.hex": read(self.path("earlier.hex"), "rb")})
        out = self.verify(folder, check=1, run="alike")
        self.assertIn("dumps/earlier.hex: an earlier image of rows 1, 2 alike (the same setup ID "
                      "or UUID", out)
        # Its own image is told apart by its salt.
        folder = self.dumps("dumps", {"one.hex": read(self.path("alike", "0001-one.hex"), "rb")})
        self.assertIn("dumps/one.hex: ok: row 1 (one, 0001-one.hex), its image",
                      self.verify(folder, check=0, run="alike"))

    def test_usage(self):
        folder = self.dumps("dumps", self.good())
        run = self.path("run")
        cases = [
            (("--base", "0"), "each device's base is taken from its row"),
            (("--setup-code", "12345678"), "not --setup-code"),
            (("--csv", self.devices()), "verify the directory without --read-back"),
            (("--dump-format", "elf"), "--dump-format must be hex or bin"),
        ]
        for flags, message in cases:
            with self.subTest(flags):
                self.assertIn(message, tool.run("verify", run, "--read-back", folder, *flags,
                                              check=2).stderr)
        self.assertIn("the directory of the dumps", tool.run(
            "verify", run, "--read-back", os.path.join(folder, "dev0.bin"), check=2).stderr)
        self.assertIn("apply to --read-back only",
                      tool.run("verify", run, "--dump-start", "0", check=2).stderr)

if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
