#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of the statichex tool, run against the built binary.

Usage: test_statichex.py [--run-with WORD]... [--wine] STATICHEX_BINARY
                         [unittest arguments, e.g. a class name]

--run-with words go before the binary on every command line (a Windows build
runs as `wine-run.sh wine64 PREFIX statichex.exe`); --wine says that the
tool is a Windows program under Wine, which gives a file's Unix group the
owner's rights less the umask whatever its DACL holds, so that only the
owner's and the others' mode bits tell what the tool set.

Independent oracles (tests/support/statichex_oracle.py): the Intel HEX
records are parsed there, SHA-256 and SHA-512 come from hashlib, and the
SRP-6a client that drives `emulate` and checks verifiers uses Python's
integers.
"""
import base64
import csv
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from statichex_oracle import (N, Client, be, field, hex_record, parse_hex,  # noqa: E402
                              srp_verifier, stored_code)
from tool_under_test import Workspace, read, run  # noqa: E402

NIL_UUID = "00000000-0000-0000-0000-000000000000"


def request(base, code, setup_id, uuid=None, payload=None):
    lines = ["%X" % base, "%08d" % code, setup_id]
    if uuid is not None:
        lines += [uuid, payload]
    return "\n".join(lines) + "\n"


class GenTest(Workspace):
    UUID = "00112233-4455-6677-8899-AABBCCDDEEFF"

    def test_a_code_typed_as_a_path_is_never_repeated(self):
        # Every command and option that takes a path, given a setup code (in
        # both forms, and as a directory of the path): the message says what
        # failed, and holds no digit at all.
        flags = ["--base", "30000", "--setup-code", "-", "--setup-id", "AB01"]
        cases = [
            (["gen", "52817364"], None),
            (["gen", "528-17-364"], None),
            (["gen", "--example", "-o", "52817364/x.hex"], None),
            (["gen", *flags, "--payload-file", "52817364"], "13572468\n"),
            (["inspect", "52817364"], None),
            (["verify", "52817364", "--setup-code", "-"], "13572468\n"),
            (["batch", "52817364", "-o", "out"], None),
        ]
        for args, stdin in cases:
            with self.subTest(args=args):
                p = run(*args, input=stdin, cwd=self.dir)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertTrue(p.stderr.startswith("statichex: "), p.stderr)
                self.assertIn("may be a setup code", p.stderr)
                self.assertNotRegex(p.stderr, "[0-9]")

    def test_a_code_on_the_command_line_draws_a_warning(self):
        flags = ["--base", "30000", "--setup-id", "AB01"]
        for code in ["13572468", "135-72-468"]:
            with self.subTest(code=code):
                p = run("gen", *flags, "--setup-code", code, check=0)
                self.assertIn("can be read by every user of this machine", p.stderr)
                self.assertIn("--setup-code -", p.stderr)
                self.assertNoSecret(13572468, p.stderr)
                self.assertEqual(stored_code(p.stdout), 13572468)
        p = run("gen", *flags, "--setup-code", "-", input="13572468\n", check=0)
        self.assertEqual(p.stderr, "")
        self.assertEqual(stored_code(p.stdout), 13572468)

    def test_example_is_a_complete_five_line_image(self):
        p = run("gen", "--example", check=0)
        memory, types = parse_hex(p.stdout)
        self.assertEqual(types[0], 4)
        self.assertEqual(types[-1], 1)
        self.assertEqual(types.count(1), 1)
        self.assertTrue(p.stdout.endswith(":00000001FF\n"))
        base = 0x30000
        self.assertEqual(int.from_bytes(field(memory, base, 0, 4), "little"), 12345678)
        self.assertEqual(field(memory, base, 4, 4), b"7QXV")
        salt = field(memory, base, 0x100, 16)
        verifier = int.from_bytes(field(memory, base, 0x110, 384), "big")
        self.assertEqual(verifier, srp_verifier(salt, 12345678))
        payload = b"Hello, statichex!"
        self.assertEqual(int.from_bytes(field(memory, base, 0x310, 4), "little"), len(payload))
        self.assertEqual(field(memory, base, 0x314, len(payload)), payload)

    def test_request_from_file_stdin_and_flags_agree(self):
        req = request(0x1000, 31415926, "AB1", self.UUID, "AAEC/w==")
        from_file = run("gen", self.write("req.txt", req), check=0).stdout
        from_stdin = run("gen", input=req, check=0).stdout
        from_dash = run("gen", "-", input=req, check=0).stdout
        from_flags = run("gen", "--base", "0x1000", "--setup-code", "314-15-926", "--setup-id",
                         "AB1", "--uuid", self.UUID.lower(), "--payload", "AAEC/w==", check=0)
        self.assertNoSecret(31415926, from_flags.stdout[0:0], from_flags.stderr)
        images = [parse_hex(t)[0] for t in (from_file, from_stdin, from_dash, from_flags.stdout)]
        for memory in images:
            # Salt and verifier differ between runs; everything else is equal.
            fixed = {a: b for a, b in memory.items() if not 0x1100 <= a < 0x1290}
            self.assertEqual(fixed, {a: b for a, b in images[0].items()
                                     if not 0x1100 <= a < 0x1290})
            self.assertEqual(field(memory, 0x1000, 0x300, 16),
                             bytes.fromhex(self.UUID.replace("-", ""))[::-1])
            self.assertEqual(field(memory, 0x1000, 0x314, 4), b"\x00\x01\x02\xff")

    def test_payload_file_raw_bytes_and_setup_code_from_stdin(self):
        payload = bytes(range(256)) * 2 + bytes(255)  # 767 bytes, the most that fit
        out = self.path("img.hex")
        run("gen", "--base", "20000", "--setup-code", "-", "--setup-id", "Z",
            "--payload-file", self.write("p.bin", payload, "wb"), "-o", out,
            input="00000042\n", check=0)
        memory, _ = parse_hex(read(out))
        self.assertEqual(int.from_bytes(field(memory, 0x20000, 0, 4), "little"), 42)
        self.assertEqual(field(memory, 0x20000, 0x314, 767), payload)
        self.assertMode(out, 0o600)
        self.assertEqual(sorted(os.listdir(self.dir)), ["img.hex", "p.bin"])

    def test_refused_request_exits_2_with_code_and_meaning(self):
        cases = [
            ("image across 64 KiB", "3FD71\n1\nAB\n%s\n=\n" % NIL_UUID, "-2"),
            ("one line only", "30000", "-1"),
            ("setup id of five characters", "30000\n1\nABCDE\n", "-4"),
            ("short uuid", "30000\n1\nAB\n0011-22\nQUJD\n", "-5"),
        ]
        for name, req, code in cases:
            with self.subTest(name):
                # --as-is: the library's own refusals, past the tool's checks.
                p = run("gen", "--as-is", input=req, check=2)
                self.assertEqual(p.stdout, "")
                self.assertIn("result %s" % code, p.stderr)
                self.assertIn("line", p.stderr)

    def test_bad_flags_exit_2_and_never_echo_the_code(self):
        ok = ["--base", "30000", "--setup-code", "27182818", "--setup-id", "AB"]
        cases = [
            ("base not hex", ["--base", "30G00"]),
            ("base too long", ["--base", "123456789"]),
            ("image across 64 KiB", ["--base", "3FD71"]),
            ("code of nine digits", ["--setup-code", "271828189"]),
            ("code not decimal", ["--setup-code", "2718281x"]),
            ("setup id too long", ["--setup-id", "ABCDE"]),
            ("setup id with blank", ["--setup-id", "A B"]),
            ("uuid malformed", ["--uuid", "00112233-4455-6677-8899-AABBCCDDEEF"]),
            ("payload not base64", ["--payload", "QU*D"]),
            ("payload too long", ["--payload", base64.b64encode(bytes(768)).decode()]),
            ("missing payload file", ["--payload-file", self.path("none")]),
        ]
        for name, change in cases:
            with self.subTest(name):
                args = list(ok)
                if change[0] in args:
                    i = args.index(change[0])
                    args[i + 1] = change[1]
                else:
                    args += change
                p = run("gen", *args, check=2)
                self.assertEqual(p.stdout, "")
                self.assertNoSecret(27182818, p.stderr)
                self.assertNoSecret(271828189, p.stderr)

    def test_usage_errors(self):
        cases = [
            ["gen", "--example", self.path("x")],
            ["gen", "--example", "--base", "1"],
            ["gen", "--base", "1"],
            ["gen", self.path("missing.txt")],
            ["gen", "--no-such-flag"],
            ["gen", "--example", "-o", self.path("no", "such", "dir.hex")],
            ["frobnicate"],
            [],
        ]
        for args in cases:
            with self.subTest(args=args):
                run(*args, check=2)
        p = run("verify", "img.hex", "--setup-code", "-", "24681357", check=2)  # a stray code
        self.assertNoSecret(24681357, p.stdout, p.stderr)

    def test_help_on_every_subcommand(self):
        for sub in ["gen", "batch", "inspect", "verify", "emulate"]:
            with self.subTest(sub):
                p = run(sub, "--help", check=0)
                self.assertIn("Usage", p.stdout)
        run("--help", check=0)


class InspectTest(Workspace):
    def gen(self, req, name="img.hex"):
        out = self.path(name)
        run("gen", "-o", out, input=req, check=0)
        return out

    def test_reads_gen_output_back_field_for_field(self):
        uuid = "00A1B2C3-D4E5-F607-1829-3A4B5C6D7EFF"
        payload = bytes(range(40))
        img = self.gen(request(0x5A10000, 7, "x-Y", uuid, base64.b64encode(payload).decode()))
        memory, _ = parse_hex(read(img))
        base = 0x5A10000
        j = json.loads(run("inspect", img, "--json", "--full", check=0).stdout)
        self.assertEqual(j["base_address"], base)
        self.assertEqual(j["setup_code"], "00000007")
        self.assertEqual(j["setup_id"], "x-Y")
        self.assertEqual(j["salt"], field(memory, base, 0x100, 16).hex().upper())
        self.assertEqual(j["verifier"], field(memory, base, 0x110, 384).hex().upper())
        self.assertEqual(j["instance_uuid"], uuid)
        self.assertEqual(j["payload_length"], 40)
        self.assertEqual(base64.b64decode(j["payload"]), payload)
        self.assertEqual(j["ranges"], [{"start": base, "length": 8},
                                       {"start": base + 0x100, "length": 400},
                                       {"start": base + 0x300, "length": 20 + 40}])
        text = run("inspect", img, check=0).stdout
        self.assertIn("0x05A10000", text)
        self.assertIn("00000007", text)
        self.assertIn(uuid, text)
        v = field(memory, base, 0x110, 384).hex().upper()
        self.assertIn(v[:16] + "..." + v[-16:], text)
        self.assertNotIn(v, text)
        self.assertIn(v, run("inspect", img, "--full", check=0).stdout)

    def test_three_line_and_empty_payload_images(self):
        j = json.loads(run("inspect", self.gen(request(0x30000, 99999999, "Q")), "--json",
                           check=0).stdout)
        self.assertEqual((j["setup_code"], j["salt"], j["payload"]), ("99999999", None, None))
        img = self.gen(request(0x30000, 0, "Q", NIL_UUID, "="))
        j = json.loads(run("inspect", img, "--json", check=0).stdout)
        self.assertIsNotNone(j["salt"])
        self.assertEqual((j["payload_length"], j["instance_uuid"]), (0, None))

    def test_accepts_crlf_lowercase_and_no_final_line_end(self):
        text = read(self.gen(request(0x30000, 5, "AB")))
        variants = [text.replace("\n", "\r\n"), text.lower(), text.rstrip("\n")]
        for i, v in enumerate(variants):
            with self.subTest(i):
                run("inspect", self.write("v.hex", v, "w"), check=0)

    def test_malformed_hex_names_line_and_rule(self):
        lines = read(self.gen(request(0x30000, 5, "AB"))).splitlines()
        self.assertEqual(len(lines), 3)
        ela, setup, eof = lines
        cases = [
            ("no start code", [ela, setup[1:], eof], 2, "begin with ':'"),
            ("bad digit", [ela, setup[:5] + "G" + setup[6:], eof], 2, "not a hexadecimal digit"),
            ("odd digits", [ela, setup + "0", eof], 2, "odd number"),
            ("short record", [ela, ":0000", eof], 2, "shorter than 5 bytes"),
            ("count mismatch", [ela, ":09" + hex_record(0, 0, b"12345678")[3:-2] + "%02X" % (-sum(bytes.fromhex("09" + hex_record(0, 0, b"12345678")[3:-2])) & 0xFF), eof], 2, "byte count"),
            ("checksum", [ela, setup[:-2] + "00", eof], 2, "checksum"),
            ("record type 02", [ela, hex_record(0, 2, b"\x10\x00"), eof], 2, "record type 02"),
            ("record type 05", [ela, hex_record(0, 5, b"\0\0\0\0"), setup, eof], 2, "record type 05"),
            ("extended address of 4 bytes", [hex_record(0, 4, b"\0\3\0\0"), setup, eof], 1, "extended linear address"),
            ("end of file with data", [ela, setup, hex_record(0, 1, b"\0")], 3, "end-of-file"),
            ("text after end of file", [ela, setup, eof, eof], 4, "after the end-of-file"),
            ("blank line after end of file", [ela, setup, eof, ""], 4, "after the end-of-file"),
            ("no end of file", [ela, setup], 2, "no end-of-file"),
            ("overlap", [ela, setup, hex_record(4, 0, b"\1\2"), eof], 3, "overlaps"),
            ("empty line", [ela, "", setup, eof], 2, "empty line"),
            ("past the segment", [ela, hex_record(0xFFFC, 0, bytes(8)), eof], 2, "64 KiB"),
        ]
        for name, content, line, rule in cases:
            with self.subTest(name):
                p = run("inspect", self.write("bad.hex", "\n".join(content) + "\n"), check=2)
                self.assertEqual(p.stdout, "")
                self.assertRegex(p.stderr, r"bad\.hex:%d(:\d+)?: " % line)
                self.assertIn(rule, p.stderr)
        p = run("inspect", self.write("cr.hex", ela + "\r" + setup + "\n" + eof + "\n"), check=2)
        self.assertIn("cr.hex:1:", p.stderr)

    def test_incomplete_layout_and_missing_file(self):
        req = request(0x30000, 5, "AB", NIL_UUID, "QUJD")
        lines = read(self.gen(req)).splitlines()
        cases = [
            ("a verifier record missing", lines[:10] + lines[11:]),
            ("the payload record missing", [l for l in lines if not l.startswith(":03031400")]),
            ("a stray byte", lines[:-1] + [hex_record(0x0010, 0, b"\x01"), lines[-1]]),
        ]
        for name, content in cases:
            with self.subTest(name):
                p = run("inspect", self.write("bad.hex", "\n".join(content) + "\n"), check=2)
                self.assertIn("not a static-data image", p.stderr)
        run("inspect", self.path("missing.hex"), check=2)


class VerifyTest(Workspace):
    def setUp(self):
        super().setUp()
        self.img = self.path("img.hex")
        run("gen", "--base", "30000", "--setup-code", "16180339", "--setup-id", "PHI", "-o",
            self.img, check=0)
        self.lines = read(self.img).splitlines()

    def patched(self, offset, new_bytes, name="patched.hex"):
        """The image with bytes at an offset from the base replaced, records re-summed."""
        out = []
        for line in self.lines:
            raw = bytearray(bytes.fromhex(line[1:]))
            if raw[3] == 0:
                address = raw[1] << 8 | raw[2]
                for i in range(raw[0]):
                    o = address + i
                    if offset <= o < offset + len(new_bytes):
                        raw[4 + i] = new_bytes[o - offset]
            out.append(hex_record(raw[1] << 8 | raw[2], raw[3], bytes(raw[4:4 + raw[0]])))
        return self.write(name, "\n".join(out) + "\n")

    def test_good_image_and_independent_verifier(self):
        p = run("verify", self.img, "--setup-code", "16180339", check=0)
        self.assertEqual(p.stdout, "ok\n")
        self.assertNoSecret(16180339, p.stderr)
        run("verify", self.img, "--setup-code", "-", input="161-80-339\n", check=0)

    def test_refusals(self):
        memory, _ = parse_hex(read(self.img))
        v = bytearray(field(memory, 0x30000, 0x110, 384))
        v[100] ^= 0x01
        salt = field(memory, 0x30000, 0x100, 16)
        code_bytes = (27182818).to_bytes(4, "little")
        cases = [
            ("wrong code", self.img, "16180338", "setup code"),
            ("flipped verifier byte", self.patched(0x110, v, "v.hex"), "16180339", "verifier"),
            ("stored code changed to the code given", self.patched(0, code_bytes, "c.hex"),
             "27182818", "verifier"),
            ("flipped salt byte", self.patched(0x100, bytes([salt[0] ^ 0x80]), "s.hex"), "16180339",
             "verifier"),
        ]
        for name, img, code, check in cases:
            with self.subTest(name):
                p = run("verify", img, "--setup-code", code, check=1)
                self.assertTrue(p.stdout.startswith("failed: " + check), p.stdout)
                self.assertNoSecret(int(code), p.stdout, p.stderr)

    def test_consistent_forged_verifier_still_pairs(self):
        # A verifier made here for another salt passes every check: the tool
        # judges the image's values, not how they were made.
        salt = bytes(range(16))
        v = srp_verifier(salt, 16180339).to_bytes(384, "big")
        self.lines[:] = read(self.patched(0x100, salt + v)).splitlines()
        run("verify", self.path("patched.hex"), "--setup-code", "16180339", check=0)

    def test_bad_inputs(self):
        three = self.write("three.hex", run("gen", input="30000\n00000005\nAB\n", check=0).stdout)
        self.assertTrue(run("verify", three, "--setup-code", "00000005", check=1).stdout.startswith("failed: layout"))
        run("verify", self.write("bad.hex", ":00000001FE\n"), "--setup-code", "00000005", check=2)
        run("verify", self.path("missing.hex"), "--setup-code", "00000005", check=2)
        run("verify", self.img, "--setup-code", "123456789", check=2)
        run("verify", self.img, check=2)


class EmulateTest(Workspace):
    CODE = 12345678

    def setUp(self):
        super().setUp()
        self.img = self.path("img.hex")
        run("gen", "--example", "-o", self.img, check=0)
        memory, _ = parse_hex(read(self.img))
        self.salt = field(memory, 0x30000, 0x100, 16)

    def start(self):
        p = subprocess.Popen([*tool.TOOL, "emulate", self.img], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        salt_line = p.stdout.readline()
        b_line = p.stdout.readline()
        self.assertRegex(salt_line, r"^salt [0-9A-F]{32}\n$")
        self.assertRegex(b_line, r"^B [0-9A-F]+\n$")
        self.assertEqual(bytes.fromhex(salt_line.split()[1]), self.salt)
        return p, bytes.fromhex(b_line.split()[1])

    def exchange(self, lines):
        p, B = self.start()
        out, err = p.communicate("".join(lines(B)), timeout=600)
        return p.returncode, out, err

    def test_both_proof_forms_with_an_independent_client(self):
        for form in ["short", "full"]:
            with self.subTest(form):
                client = Client(self.salt, self.CODE)
                p, B = self.start()
                client.finish(B)
                proof = client.short_proof if form == "short" else client.M1
                # Input digits in lowercase, lines ending in CRLF.
                p.stdin.write("A %s\r\n" % be(client.A).hex())
                p.stdin.write("M %s\n" % proof.hex())
                out, err = p.communicate(timeout=600)
                self.assertEqual(p.returncode, 0, err)
                expected = client.short_response if form == "short" else client.full_response
                self.assertEqual(out, "response %s\n" % expected.hex().upper())

    def test_refused_a_and_rejected_proofs(self):
        wrong = Client(self.salt, self.CODE + 1)

        def wrong_code(B):
            wrong.finish(B)
            return ["A %s\n" % be(wrong.A).hex(), "M %s\n" % wrong.M1.hex()]

        cases = [
            ("A = 0", lambda B: ["A 00\n"], 1, "error A refused\n"),
            ("A = N", lambda B: ["A %s\n" % be(N).hex()], 1, "error A refused\n"),
            ("A = 2N, 0 mod N", lambda B: ["A %s\n" % be(2 * N).hex()], 1, None),
            ("A longer than N", lambda B: ["A 01%s\n" % be(N).hex()], 1, "error A is longer than the modulus\n"),
            ("proof of a wrong code", wrong_code, 1, "error proof rejected\n"),
            ("proof of 63 bytes", lambda B: ["A 02\n", "M %s\n" % ("00" * 63)], 1, "error proof rejected\n"),
            ("malformed A", lambda B: ["X 02\n"], 2, None),
            ("odd digits", lambda B: ["A 123\n"], 2, None),
            ("input ends", lambda B: [], 2, None),
        ]
        for name, lines, code, last in cases:
            with self.subTest(name):
                rc, out, err = self.exchange(lines)
                self.assertEqual(rc, code, (out, err))
                self.assertTrue(out.startswith("error ") and out.endswith("\n"), out)
                if last is not None:
                    self.assertEqual(out, last)

    def test_bad_image(self):
        three = self.write("three.hex", run("gen", input="30000\n00000005\nAB\n", check=0).stdout)
        run("emulate", three, check=2)
        run("emulate", self.path("missing.hex"), check=2)


DEVICES = '''\
name,base,setup_code,setup_id,uuid,payload
kitchen light,30000,31415926,7QXV,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F,SGVsbG8=
"hall, upstairs",0x00040000,27182818,AB,,
"say ""hi""",30000,00000001,Z,,AAEC
'''

CODES = [31415926, 27182818, 1]


class BatchTest(Workspace):
    def batch(self, csv_text, *args, check=0, name="devices.csv"):
        csv_path = self.write(name, csv_text)
        p = run("batch", csv_path, "-o", self.path("out"), *args, check=check)
        return p

    def test_a_file_without_its_header_never_shows_its_cells(self):
        # The first line is a device's row: its setup code must not reach a
        # message, nor an --ignore-column hint; a header cell with digits
        # beside known columns is not repeated either.
        for text, says in [
            ("30000,52817364,AB01\n31000,,AB02\n", "the first line looks like a device row, not a header"),
            ("base,setup_id,52817364\n30000,AB01,\n", "unknown column, its name not repeated here"),
        ]:
            with self.subTest(text=text):
                p = self.batch(text, check=2)
                self.assertIn(says, p.stderr)
                self.assertNotIn("--ignore-column", p.stderr)
                self.assertNotIn("5281", p.stderr)
                self.assertFalse(os.path.exists(self.path("out")))

    def rows(self):
        with open(self.path("out", "manifest.csv"), newline="") as f:
            self.assertEqual(f.readline(), "row,name,file,setup_id,uuid,sha256,status,reason,"
                                           "new_code,issued,key,record,format,base,span,fill,low,"
                                           "firmware_sha256\n")
            f.seek(0)
            return list(csv.DictReader(f))

    def test_main_path_rerun_and_force(self):
        p = self.batch(DEVICES, "-j", "2")
        out = self.path("out")
        self.assertMode(out, 0o700)
        rows = self.rows()
        self.assertEqual([r["file"] for r in rows],
                         ["0001-kitchen-light.hex", "0002-hall-upstairs.hex", "0003-say-hi.hex"])
        self.assertEqual([r["name"] for r in rows], ["kitchen light", "hall, upstairs", 'say "hi"'])
        for r, code in zip(rows, CODES):
            path = os.path.join(out, r["file"])
            data = read(path, "rb")
            self.assertEqual(r["sha256"], hashlib.sha256(data).hexdigest())
            self.assertEqual(r["status"], "written")
            self.assertMode(path, 0o600)
            j = json.loads(run("inspect", path, "--json", check=0).stdout)
            self.assertEqual(j["setup_code"], "%08d" % code)
            run("verify", path, "--setup-code", f"{code:08d}", check=0)
        self.assertMode(os.path.join(out, "manifest.csv"), 0o600)
        j = json.loads(run("inspect", os.path.join(out, rows[0]["file"]), "--json", check=0).stdout)
        self.assertEqual((j["base_address"], j["setup_id"], j["payload"]), (0x30000, "7QXV", "SGVsbG8="))
        self.assertEqual(j["instance_uuid"], "6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F")
        self.assertIn("3 written", p.stdout)
        manifest = read(os.path.join(out, "manifest.csv"))
        for code in CODES[:2]:
            self.assertNoSecret(code, p.stdout, p.stderr, manifest)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted([r["file"] for r in rows] + ["journal.csv", "labels.csv", "manifest.csv"]))

        again = self.batch(DEVICES)
        self.assertIn("3 kept", again.stdout)
        # The same rows, now kept, in a new write of the records.
        self.assertEqual([dict(r, record="") for r in self.rows()],
                         [dict(r, status="kept", record="") for r in rows])

        forced = self.batch(DEVICES, "--force")
        self.assertIn("3 written", forced.stdout)
        new = self.rows()
        for old, r in zip(rows, new):
            self.assertNotEqual(old["sha256"], r["sha256"])  # a fresh salt each time

    def test_names_never_leave_dir_or_clash(self):
        names = ["../../escape", "/etc/passwd", "..", "a/b", "a\\b", "a b", "x" * 300, "",
                 "..\\..\\win", "dup", "dup", "caf\u00e9"]
        body = "".join('"%s",30000,%08d,AB\n' % (n.replace('"', '""'), 10 + i) for i, n in enumerate(names))
        self.batch("name,base,setup_code,setup_id\n" + body)
        files = sorted(f for f in os.listdir(self.path("out")) if f.endswith(".hex"))
        self.assertEqual(len(files), len(names))
        for f in files:
            self.assertRegex(f, r"^\d{4}(-[A-Za-z0-9_]+(-[A-Za-z0-9_]+)*)?\.hex$")
            self.assertLessEqual(len(f), 4 + 1 + 40 + 4)
        self.assertEqual(sorted(os.listdir(self.dir)), ["devices.csv", "out"])
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "escape")))
        self.assertIn("0010-dup.hex", files)
        self.assertIn("0011-dup.hex", files)

    def test_malformed_csv(self):
        head = "base,setup_code,setup_id\n"
        cases = [
            ("unknown column", "base,setup_code,setup_id,colour\n1,2,A,red\n", "1:26",
             '--ignore-column "colour"'),
            ("missing column", "base,setup_code\n1,12345678\n", "1:1", "setup_id"),
            ("column twice", "base,setup_code,setup_id,base\n", "1:26", "twice"),
            ("too few fields", head + "30000,00000001,A\n30000,2\n", "3:1", "2 fields"),
            ("too many fields", head + "30000,00000001,A,x\n", "2:1", "4 fields"),
            ("empty line", head + "30000,00000001,A\n\n30000,00000002,B\n", "3:1", "empty line"),
            ("bad base", head + "3000G,00000001,A\n", "2:1", "base"),
            ("image across 64 KiB", "setup_code,base,setup_id,payload\n00000001,0xF9EE,A,%s\n"
             % base64.b64encode(bytes(767)).decode(), "2:10", "64 KiB"),
            ("short setup code", head + "30000,42,A\n", "2:7", "setup_code"),
            ("bad setup code", head + "30000,123456789,A\n", "2:7", "setup_code"),
            ("negative setup code", head + "30000,-5,A\n", "2:7", "setup_code"),
            ("bad setup id", head + "30000,00000001,ABCDE\n", "2:16", "setup_id"),
            ("bad uuid", "base,setup_code,setup_id,uuid\n30000,00000001,A,0011\n", "2:18", "uuid"),
            ("repeated uuid", "base,setup_code,setup_id,uuid,payload\n"
             "30000,,A,%s,AA==\n30000,,B,%s,AA==\n" % (NIL_UUID, NIL_UUID.lower()), "3:1",
             "also row 1's"),
            ("bad payload", "base,setup_code,setup_id,payload\n30000,00000001,A,QU=D\n", "2:18", "base64"),
            ("payload too long", "base,setup_code,setup_id,payload\n30000,00000001,A,%s\n"
             % base64.b64encode(bytes(768)).decode(), "2:18", "767"),
            ("unterminated quote", head + '30000,00000001,"A\n', "2:16", "never closes"),
            ("quote inside a field", head + '30000,00000001,A"B\n', "2:17", "quote inside"),
            ("text after a quote", head + '30000,00000001,"A"B\n', "2:19", "after the closing quote"),
            ("no header", "", "", "no header"),
        ]
        for name, text, where, reason in cases:
            with self.subTest(name):
                p = self.batch(text, check=2)
                self.assertIn("devices.csv:%s" % where, p.stderr)
                self.assertIn(reason, p.stderr)
                self.assertNotIn("123456789", p.stderr)
                self.assertFalse(os.path.exists(self.path("out")))

    def test_keep_going(self):
        text = ("base,setup_code,setup_id,name\n30000,00000001,A,one\n30000,x,B,two\n"
                "30000,00000003,C,three\n")
        p = self.batch(text, "--keep-going", check=2)
        self.assertIn("devices.csv:3:7", p.stderr)
        rows = self.rows()
        self.assertEqual([r["status"] for r in rows], ["written", "failed", "written"])
        self.assertEqual(rows[1]["name"], "two")
        self.assertIn("setup_code", rows[1]["reason"])
        self.assertEqual(sorted(os.listdir(self.path("out"))),
                         ["0001-one.hex", "0003-three.hex", "journal.csv", "labels.csv", "manifest.csv"])
        p = self.batch(text, check=2)
        self.assertIn("devices.csv:3:7", p.stderr)

    def test_library_refusal_stops_the_run(self):
        # A setup ID the CSV reader takes but whose five-line image cannot be
        # made is impossible by construction; a missing input file and an
        # unusable output directory are the remaining failures.
        run("batch", self.path("missing.csv"), "-o", self.path("out"), check=2)
        csv_path = self.write("devices.csv", "base,setup_code,setup_id\n30000,00000001,A\n")
        self.write("file", "")
        for target in [self.path("file"), self.path("no", "parent")]:
            with self.subTest(target):
                p = run("batch", csv_path, "-o", target, check=2)
                self.assertIn(target, p.stderr)
        if os.geteuid() == 0:
            unwritable = "/proc/self"  # even the superuser cannot create files there
        else:
            unwritable = self.path("ro")
            os.mkdir(unwritable, 0o500)
        p = run("batch", csv_path, "-o", unwritable, check=2)
        self.assertIn("cannot write", p.stderr)
        run("batch", csv_path, "-o", self.path("out"), "-j", "0", check=2)

    def test_resume_replaces_damaged_files_and_removes_temporaries(self):
        body = "".join("30000,%08d,AB,d%d\n" % (100 + i, i) for i in range(6))
        text = "base,setup_code,setup_id,name\n" + body
        self.batch(text)
        out = self.path("out")
        before = {r["file"]: r["sha256"] for r in self.rows()}
        with open(os.path.join(out, "0002-d1.hex"), "r+") as f:
            f.truncate(500)  # as a writer without atomic renames might leave it
        os.remove(os.path.join(out, "0003-d2.hex"))
        self.write("out/.statichex-tmp-4242-7", ":10000000")
        self.write("out/0004-d3.hex", read(os.path.join(out, "0005-d4.hex")))  # another row's image
        p = self.batch(text)
        self.assertIn("3 written, 3 kept", p.stdout)
        self.assertIn("removed 1 temporary file of an interrupted run", p.stderr)
        after = {r["file"]: (r["sha256"], r["status"]) for r in self.rows()}
        for f in ["0001-d0.hex", "0005-d4.hex", "0006-d5.hex"]:
            self.assertEqual(after[f], (before[f], "kept"))
        for f in ["0002-d1.hex", "0003-d2.hex", "0004-d3.hex"]:
            self.assertEqual(after[f][1], "written")
        self.assertFalse(any(f.startswith(".statichex-tmp") for f in os.listdir(out)))

    def test_interrupted_run_resumes_to_the_same_set(self):
        count = 150
        body = "".join("30000,%08d,AB,dev%d\n" % (1000 + i, i) for i in range(count))
        csv_path = self.write("devices.csv", "base,setup_code,setup_id,name\n" + body)
        out = self.path("out")
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", out, "-j", "2"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 300
        while time.time() < deadline and p.poll() is None:
            if os.path.isdir(out) and sum(f.endswith(".hex") for f in os.listdir(out)) >= 4:
                break
            time.sleep(0.005)
        p.send_signal(signal.SIGINT)
        p.communicate(timeout=300)
        if p.returncode == 0:
            self.skipTest("the run finished before the interrupt")
        self.assertEqual(p.returncode, 130)
        names = [f for f in os.listdir(out)
                 if f not in ("manifest.csv", "labels.csv", "journal.csv")]
        self.assertFalse([f for f in names if not f.endswith(".hex")], names)
        done = {f: hashlib.sha256(read(os.path.join(out, f), "rb")).hexdigest() for f in names}
        self.assertLess(len(done), count)
        for f in done:
            run("inspect", os.path.join(out, f), check=0)
        resumed = run("batch", csv_path, "-o", out, "-j", "3", check=0)
        self.assertIn("%d kept" % len(done), resumed.stdout)
        rows = self.rows()
        self.assertEqual(len(rows), count)
        self.assertEqual(sorted(f for f in os.listdir(out) if f.endswith(".hex")),
                         sorted(r["file"] for r in rows))
        for r in rows:
            if r["file"] in done:
                self.assertEqual((r["status"], r["sha256"]), ("kept", done[r["file"]]))
            else:
                self.assertEqual(r["status"], "written")

    def test_shipped_example_csv(self):
        example = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                               "examples", "devices.csv")
        run("batch", example, "-o", self.path("out"), check=0)
        rows = self.rows()
        self.assertEqual([r["status"] for r in rows], ["written"] * 4)
        run("verify", self.path("out", rows[3]["file"]), "--setup-code", "00000042", check=0)

    def test_progress_lines_when_not_a_terminal(self):
        p = self.batch(DEVICES)
        self.assertRegex(p.stderr, r"batch: 3/3 images \(100%\), [0-9.]+ images/s, \d+:\d\d left")
        p = self.batch(DEVICES, "--quiet")
        self.assertEqual(p.stderr, "")

    def test_paths_outside_ascii(self):
        # UTF-8 on Linux; on Windows wide-character names from the wide
        # command line.
        top = self.path("Pr\u00fcfstand \u03a9 \u6771\u4eac \U0001F512")
        os.mkdir(top)
        csv_path = os.path.join(top, "ger\u00e4te.csv")
        with open(csv_path, "w", encoding="utf-8") as f:
            f.write(DEVICES)
        out = os.path.join(top, "sortie-\u00e9t\u00e9")
        p = run("batch", csv_path, "-o", out, check=0)
        self.assertIn(out, p.stdout)
        with open(os.path.join(out, "manifest.csv"), newline="", encoding="utf-8") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([r["status"] for r in rows], ["written"] * 3)
        self.assertEqual(sorted(os.listdir(out)),
                         sorted([r["file"] for r in rows] + ["journal.csv", "labels.csv", "manifest.csv"]))
        self.assertMode(out, 0o700)
        # The rerun's JSON summary gives the directory's name as it is.
        summary = json.loads(run("batch", csv_path, "-o", out, "-q", "--json", check=0).stdout)
        self.assertEqual((summary["directory"], summary["kept"]), (out, 3))
        self.assertEqual(summary["manifest"], os.path.join(out, "manifest.csv"))
        run("verify", out, check=0)
        image = os.path.join(out, rows[1]["file"])
        run("verify", image, "--setup-code", "%08d" % CODES[1], check=0)
        single = os.path.join(top, "\u00e9.hex")
        run("gen", "--example", "-o", single, check=0)
        self.assertEqual(json.loads(run("inspect", single, "--json", check=0).stdout)["setup_code"], "12345678")
        p = run("inspect", os.path.join(top, "absent-\u00e9.hex"), check=2)
        self.assertIn("absent-\u00e9.hex", p.stderr)

    def test_output_lines_end_in_lf_alone(self):
        # Binary output on every platform, as the library writes its text.
        out = self.path("out")
        self.batch(DEVICES, "-q")
        stdout = run("gen", "--example", text=False, check=0).stdout
        image = os.path.join(out, self.rows()[0]["file"])
        report = run("inspect", image, text=False, check=0).stdout
        for name, data in [("gen to standard output", stdout), ("inspect", report),
                           ("image", read(image, "rb")), ("manifest", read(os.path.join(out, "manifest.csv"), "rb"))]:
            with self.subTest(name):
                self.assertIn(b"\n", data)
                self.assertNotIn(b"\r", data)
        # CRLF on input is read as LF.
        crlf = self.write("crlf.csv", DEVICES.replace("\n", "\r\n"), "w")
        run("batch", crlf, "-o", self.path("crlf"), "-q", check=0)


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
