#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of a production run: statichex batch's manifest and
labels, generated setup codes, reruns, interrupts, full disks, and
statichex verify DIR.

Usage: test_batch_run.py [--run-with WORD]... [--wine] STATICHEX_BINARY [unittest arguments]

Oracles: hashlib for SHA-256, Python's integers for the verifiers
(tests/support: statichex_oracle, and batch_run_case's checks of a run's
records), Python's csv module for the records.
"""
import csv
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from batch_run_case import (RunTest, devices, image_fields, label_code, records,  # noqa: E402
                            wait_for_new_manifest)
from statichex_oracle import field, hex_record, parse_hex, srp_verifier  # noqa: E402
from tool_under_test import read, run  # noqa: E402

TRIVIAL = {int(str(d) * 8) for d in range(10)} | {12345678, 87654321}


def printed(labels):
    """What a label shows, without the record column: row, name, setup ID, code."""
    return [(r["row"], r["name"], r["setup_id"], r["setup_code"]) for r in labels]


def codes_by_name(labels):
    return {r["name"]: r["setup_code"] for r in labels}


def write_image(path, base, code, setup_id, salt, verifier):
    """A five-line image without a payload, assembled here."""
    lines = [hex_record(0, 4, bytes([base >> 24 & 0xFF, base >> 16 & 0xFF])),
             hex_record(base & 0xFFFF, 0, code.to_bytes(4, "little") + setup_id.ljust(4, b"\0"))]
    block = salt + verifier.to_bytes(384, "big")
    for i in range(0, 400, 16):
        lines.append(hex_record((base + 0x100 + i) & 0xFFFF, 0, block[i:i + 16]))
    lines.append(":00000001FF")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class GeneratedCodesTest(RunTest):
    def test_generated_codes_labels_and_rerun(self):
        count = 40
        text = devices(count, codes=False)
        p = self.batch(text, "-j", "4")
        labels = self.assertLabelsMatchImages()
        codes = [label_code(r["setup_code"]) for r in labels]
        self.assertEqual(len(set(codes)), count)
        self.assertFalse(set(codes) & TRIVIAL)
        self.assertEqual([r["name"] for r in labels], ["dev%d" % i for i in range(count)])
        self.assertEqual({r["setup_id"] for r in labels}, {"AB"})
        for name in ("labels.csv", "manifest.csv"):
            self.assertMode(os.path.join(self.out, name), 0o600)
        manifest_text = read(os.path.join(self.out, "manifest.csv"))
        for code in codes:
            self.assertNoSecret(code, p.stdout, p.stderr, manifest_text)
        self.assertManifestTrue()

        # A rerun keeps the complete images with the codes stored in them.
        again = self.batch(text)
        self.assertIn("%d kept" % count, again.stdout)
        self.assertEqual(printed(self.labels()), printed(labels))
        # --force makes every image again, each with the code its label shows.
        hashes = {r["sha256"] for r in self.manifest()}
        p = self.batch(text, "--force")
        self.assertNotIn("NEW", p.stdout + p.stderr)
        self.assertEqual(printed(self.assertLabelsMatchImages()), printed(labels))
        self.assertFalse(hashes & {r["sha256"] for r in self.manifest()})
        # --new-codes draws new codes for every device, each announced.
        p = self.batch(text, "--new-codes", "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["new_codes"], count)
        self.assertEqual(p.stderr.count("NEW setup code"), count)
        renewed = self.assertLabelsMatchImages()
        self.assertEqual(len({r["setup_code"] for r in renewed}), count)
        self.assertFalse({r["setup_code"] for r in renewed} & {r["setup_code"] for r in labels})
        self.assertEqual({r["new_code"] for r in self.manifest()}, {"yes"})
        # Announced by a finished run: the next one keeps them, unmarked.
        p = self.batch(text, "-q", "--json")
        self.assertEqual((json.loads(p.stdout)["new_codes"], json.loads(p.stdout)["kept"]),
                         (0, count))
        self.assertEqual({r["new_code"] for r in self.manifest()}, {""})

    def test_mixed_given_and_generated_codes(self):
        text = ("name,base,setup_code,setup_id\n"
                "a,30000,314-15-926,AB\n"
                "b,30000,,AB\n"
                "c,30000,27182818,AB\n")
        self.batch(text)
        labels = self.assertLabelsMatchImages()
        self.assertEqual(labels[0]["setup_code"], "314-15-926")
        self.assertEqual(labels[2]["setup_code"], "271-82-818")
        self.assertNotIn(label_code(labels[1]["setup_code"]), TRIVIAL | {31415926, 27182818})


class RerunTest(RunTest):
    def test_tampered_verifier_is_rewritten(self):
        text = devices(3)
        self.batch(text)
        before = {r["file"]: r["sha256"] for r in self.manifest()}
        path = os.path.join(self.out, "0002-dev1.hex")
        lines = read(path).splitlines()
        # Flip one verifier byte and fix the record's checksum: the image
        # still reads back complete with its row's values.
        for i, line in enumerate(lines):
            raw = bytes.fromhex(line[1:])
            address = raw[1] << 8 | raw[2]
            if raw[3] == 0 and 0x120 <= address < 0x280:
                data = bytearray(raw[4:-1])
                data[0] ^= 0x01
                lines[i] = hex_record(address, 0, bytes(data))
                break
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        p = self.batch(text)
        self.assertIn("1 written, 2 kept", p.stdout)
        after = {r["file"]: (r["sha256"], r["status"]) for r in self.manifest()}
        self.assertEqual(after["0002-dev1.hex"][1], "written")
        self.assertNotEqual(after["0002-dev1.hex"][0], before["0002-dev1.hex"])
        self.assertManifestTrue()
        self.assertLabelsMatchImages()

    def test_rows_keep_image_file_and_code_wherever_they_move(self):
        # Generated codes, which are in no CSV: only the records keep them
        # with their devices.
        rows = devices(4, codes=False).split("\n", 1)[1].splitlines(keepends=True)
        head = "base,setup_code,setup_id,name\n"
        self.batch(head + "".join(rows))
        files = {r["name"]: (r["file"], r["sha256"]) for r in self.manifest()}
        codes = codes_by_name(self.labels())
        cases = [  # name, the CSV's rows, the rows gone
            ("a row inserted above", ["30000,,AB,new\n"] + rows, []),
            ("a row removed", [r for r in rows if "dev1" not in r], ["dev1"]),
            # dev1 is back: its image, which no record lists now, holds its values.
            ("rows reordered", rows[::-1], []),
        ]
        new_code = new_file = None
        for name, body, gone in cases:
            with self.subTest(name):
                p = self.batch(head + "".join(body))
                self.assertNotIn("NEW setup code", p.stderr)
                now = {r["name"]: (r["file"], r["sha256"], r["status"]) for r in self.manifest()}
                now_codes = codes_by_name(self.labels())
                for dev in ["dev0", "dev1", "dev2", "dev3"]:
                    if dev in gone:
                        self.assertNotIn(dev, now)
                        self.assertIn(files[dev][0], p.stderr)  # reported, left in place
                        self.assertTrue(os.path.exists(os.path.join(self.out, files[dev][0])))
                        continue
                    self.assertEqual(now[dev], files[dev] + ("kept",), dev)
                    self.assertEqual(now_codes[dev], codes[dev], dev)
                self.assertManifestTrue()
                self.assertLabelsMatchImages()
                new_code = new_code or now_codes["new"]
                new_file = new_file or now["new"][0]
                # An image of no row is a problem for verify too: a script
                # that flashes every *.hex file would take it.
                stale = [files[dev][0] for dev in gone] + ([] if "new" in now else [new_file])
                out = run("verify", self.out, "--csv", self.path("devices.csv"),
                          check=1 if stale else 0).stdout
                for f in stale:
                    self.assertIn("%s: belongs to no row of the run" % f, out)
        self.assertNotIn(new_code, codes.values())

    def test_identical_rows_are_told_apart_by_their_order(self):
        text = "base,setup_id,name\n30000,AB,twin\n30000,AB,twin\n30000,CD,other\n"
        self.batch(text)
        first = self.manifest()
        self.assertEqual([r["file"] for r in first], ["0001-twin.hex", "0002-twin.hex",
                                                      "0003-other.hex"])
        codes = [r["setup_code"] for r in self.labels()]
        self.batch(text.replace("30000,CD,other\n", "") + "30000,CD,other\n")
        self.assertEqual([r["setup_code"] for r in self.labels()], codes)
        # One twin's image copied over the other's (its values are the same):
        # it holds the other twin's code, so it is made again with the code
        # its own label shows.
        shutil.copy(os.path.join(self.out, "0001-twin.hex"), os.path.join(self.out, "0002-twin.hex"))
        p = self.batch(text, "-q")
        self.assertNotIn("NEW setup code", p.stderr)
        self.assertEqual(p.stderr.count("made again with the setup code its label shows"), 1)
        labels = self.assertLabelsMatchImages()
        self.assertEqual([r["setup_code"] for r in labels], codes)

    def test_formula_like_values_are_guarded_in_the_manifest_only(self):
        # manifest.csv is opened in spreadsheets; labels.csv is the printer's
        # file and holds the values as the images do.
        # (A name with a tab, which a spreadsheet also reads as a formula's
        # start, is refused as a control character: test_names_with_control_...)
        names = ["=1+2", "@SUM(A1)", "+1", "-1", "'quoted", "plain"]
        ids = ["=AB", "@AB", "+AB", "-AB", "'AB", "AB"]
        body = "".join('"%s",30000,%08d,%s\n' % (n, 11111110 + i, ids[i])
                       for i, n in enumerate(names))
        self.batch("name,base,setup_code,setup_id\n" + body)
        manifest = self.manifest()
        self.assertEqual([r["name"] for r in manifest], ["'" + n for n in names[:5]] + ["plain"])
        self.assertEqual([r["setup_id"] for r in manifest], ["'" + i for i in ids[:5]] + ["AB"])
        labels = self.labels()
        self.assertEqual([r["name"] for r in labels], names)
        self.assertEqual([r["setup_id"] for r in labels], ids)
        for r, m in zip(labels, manifest):
            memory, _ = parse_hex(read(os.path.join(self.out, m["file"])))
            b = min(memory)
            self.assertEqual(field(memory, b, 4, 4).rstrip(b"\0").decode(), r["setup_id"])
        run("verify", self.out, "--csv", self.path("devices.csv"), check=0)

    def test_failed_row_keeps_its_name_and_reason(self):
        text = "name,base,setup_code,setup_id\n=evil,30000,,ABCDE\nok,30000,,AB\n"
        self.batch(text, "--keep-going", check=2)
        rows = self.manifest()
        self.assertEqual((rows[0]["name"], rows[0]["status"], rows[0]["sha256"]),
                         ("'=evil", "failed", ""))
        self.assertIn("setup_id", rows[0]["reason"])
        self.assertEqual(rows[1]["status"], "written")
        self.assertEqual([r["row"] for r in self.labels()], ["2"])
        # Fixed, the row gets the name it would have had, and the other is kept.
        self.batch(text.replace("ABCDE", "CD"))
        self.assertEqual([(r["file"], r["status"]) for r in self.manifest()],
                         [("0001-evil.hex", "written"), ("0002-ok.hex", "kept")])


class NewCodeTest(RunTest):
    """A device's code changes only when someone asks: a lost or damaged
    image is made again with the code its label shows."""

    def setUp(self):
        super().setUp()
        self.text = devices(3, codes=False)
        self.batch(self.text)
        self.codes = codes_by_name(self.labels())

    def spoil(self):
        os.remove(os.path.join(self.out, "0001-dev0.hex"))
        with open(os.path.join(self.out, "0002-dev1.hex"), "r+") as f:
            f.truncate(300)

    def test_missing_and_damaged_images_are_made_again_with_their_codes(self):
        self.spoil()
        for args in (["--no-new-codes"], []):
            with self.subTest(args=args):
                p = self.batch(self.text, "-q", "--json", *args)
                for row, name in [("row 1", "0001-dev0.hex"), ("row 2", "0002-dev1.hex")]:
                    line = next(l for l in p.stderr.splitlines() if row + " (" in l)
                    self.assertIn(name, line)
                    self.assertIn("made again with the setup code its label shows", line)
                self.assertIn("is missing", p.stderr)
                self.assertIn("fails its check", p.stderr)
                summary = json.loads(p.stdout)
                self.assertEqual((summary["new_codes"], summary["remade"], summary["written"]),
                                 (0, 2, 2))
                self.assertEqual(codes_by_name(self.assertLabelsMatchImages()), self.codes)
                self.assertEqual({r["new_code"] for r in self.manifest()}, {""})
                run("verify", self.out, check=0)
                self.spoil()

    def test_new_codes_only_when_asked(self):
        p = self.batch(self.text, "--new-codes", "--no-new-codes", check=2)
        self.assertIn("--new-codes and --no-new-codes", p.stderr)
        # A CSV that gives a known device another code asks for it too.
        given = self.text.replace("30000,,AB,dev1", "30000,31415926,AB,dev1")
        p = self.batch(given, "--no-new-codes", "-q", check=2)
        self.assertIn("row 2: its image is replaced: the CSV gives its device another setup code",
                      p.stderr)
        self.assertIn("no new setup code (--no-new-codes)", p.stderr)
        self.assertEqual(codes_by_name(self.labels()), {k: v for k, v in self.codes.items()
                                                        if k != "dev1"})
        p = self.batch(given, "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["new_codes"], 1)
        self.assertIn("row 2 (dev1)", p.stderr)
        self.assertIn("NEW setup code", p.stderr)
        self.assertEqual(codes_by_name(self.assertLabelsMatchImages())["dev1"], "314-15-926")
        for code in self.codes.values():
            self.assertNoSecret(label_code(code), p.stderr)

    def test_generated_code_out_of_range_is_not_kept(self):
        # An image whose stored code is above 99,999,999, with the verifier
        # that the tool's client computes for it (the password "1000-00-000"):
        # everything else checks, but no label can show that code.
        path = os.path.join(self.out, "0003-dev2.hex")
        f = image_fields(path)
        code = 100000000
        write_image(path, 0x30000, code, b"AB", f["salt"], srp_verifier(f["salt"], code))
        p = self.batch(self.text, "-q")
        self.assertEqual(next(r for r in self.manifest() if r["name"] == "dev2")["status"], "written")
        self.assertIn("row 3 (dev2)", p.stderr)
        self.assertLabelsMatchImages()


class JournalTest(RunTest):
    """journal.csv: every code a label may show, so that a label stays true
    through swapped and restored images, killed runs, rows that leave and
    come back, and edited rows."""

    def printed_codes(self, out=None):
        return codes_by_name(self.labels(out))

    def image_code(self, name, out=None):
        f = next(r["file"] for r in self.manifest(out) if r["name"] == name)
        return image_fields(os.path.join(out or self.out, f))["code"]

    def assertImagesShow(self, printed, out=None):
        """Every device's image holds the code its printed label shows."""
        for name, code in printed.items():
            self.assertEqual(self.image_code(name, out), label_code(code), name)

    def test_an_image_swapped_in_from_another_run_is_made_again(self):
        text = devices(4, codes=False)
        run_a = self.path("runA")
        self.batch(text, out=run_a)
        self.batch(text)
        printed = self.printed_codes()
        shutil.copy(os.path.join(run_a, "0001-dev0.hex"), os.path.join(self.out, "0001-dev0.hex"))
        self.assertIn("0001-dev0.hex: its setup code is not the one journal.csv holds",
                      run("verify", self.out, check=1).stdout)
        p = self.batch(text, "--no-new-codes", "-q", "--json")
        self.assertIn("row 1 (dev0)", p.stderr)
        self.assertIn("made again with the setup code its label shows", p.stderr)
        self.assertEqual(json.loads(p.stdout)["remade"], 1)
        self.assertEqual(self.printed_codes(), printed)
        self.assertImagesShow(printed)
        run("verify", self.out, "--csv", self.path("devices.csv"), check=0)

    def test_an_old_backup_restored_after_new_codes(self):
        text = devices(2, codes=False)
        self.batch(text)
        backup = read(os.path.join(self.out, "0002-dev1.hex"))
        self.batch(text, "--new-codes", "-q")
        printed = self.printed_codes()  # reprinted, as the run said
        self.write("out/0002-dev1.hex", backup)
        p = self.batch(text, "--no-new-codes", "-q")
        self.assertIn("row 2 (dev1)", p.stderr)
        self.assertImagesShow(printed)
        self.assertEqual(self.printed_codes(), printed)

    def test_images_swapped_between_rows_of_other_values(self):
        # Rows that differ in base, payload or UUID only: a swapped image
        # checks in every way but its row's values.
        text = ("name,base,setup_id,uuid,payload\n"
                "a,30000,AB,,\n"
                "b,40000,AB,,\n"
                "c,30000,AB,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F,SGVsbG8=\n"
                "d,30000,AB,0F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F,SGVsbG8=\n"
                "e,30000,AB,0F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5E,SGVsbG9=\n")
        self.batch(text)
        printed = self.printed_codes()
        for x, y in [("0001-a.hex", "0002-b.hex"), ("0003-c.hex", "0004-d.hex")]:
            x, y = os.path.join(self.out, x), os.path.join(self.out, y)
            os.rename(x, x + ".tmp")
            os.rename(y, x)
            os.rename(x + ".tmp", y)
        shutil.copy(os.path.join(self.out, "0004-d.hex"), os.path.join(self.out, "0005-e.hex"))
        p = self.batch(text, "--no-new-codes", "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["remade"], 5)
        self.assertImagesShow(printed)
        run("verify", self.out, "--csv", self.path("devices.csv"), check=0)

    def test_a_killed_new_codes_run_is_announced_again(self):
        if tool.WINE:
            self.skipTest("a kill of the Windows tool under Wine")
        count = 300
        text = devices(count, codes=False)
        self.batch(text, "-q")
        printed = self.printed_codes()
        csv_path = self.path("devices.csv")
        manifest = os.path.join(self.out, "manifest.csv")
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q",
                              "--new-codes"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_new_manifest(p, manifest, os.stat(manifest).st_ino)
        time.sleep(0.05)
        p.kill()
        p.communicate(timeout=300)
        changed = {n for n in printed if self.image_code(n) != label_code(printed[n])
                   } if os.path.exists(manifest) and self.manifest() else set()
        # Refused with --no-new-codes: a label may show the code before.
        p = self.batch(text, "--no-new-codes", "-q", "--keep-going", check=2)
        self.assertIn("changed by a run that did not finish", p.stderr)
        # Announced again by the next run, which the operator reprints from.
        p = self.batch(text, "-q", "--json")
        summary = json.loads(p.stdout)
        self.assertEqual(summary["new_codes"], count)
        self.assertEqual(p.stderr.count("NEW setup code"), 0)  # no code is drawn again
        self.assertEqual({r["new_code"] for r in self.manifest()}, {"yes"})
        now = self.printed_codes()
        self.assertImagesShow(now)
        self.assertTrue(changed <= {n for n in now if now[n] != printed[n]})
        run("verify", self.out, check=0)
        p = self.batch(text, "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["new_codes"], 0)

    def test_a_killed_force_run_keeps_every_code(self):
        if tool.WINE:
            self.skipTest("a kill of the Windows tool under Wine")
        text = devices(300, codes=False)
        self.batch(text, "-q")
        printed = self.printed_codes()
        manifest = os.path.join(self.out, "manifest.csv")
        p = subprocess.Popen([*tool.TOOL, "batch", self.path("devices.csv"), "-o", self.out, "-j",
                              "1", "-q", "--force"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        wait_for_new_manifest(p, manifest, os.stat(manifest).st_ino)
        time.sleep(0.05)
        p.kill()
        p.communicate(timeout=300)
        p = self.batch(text, "--no-new-codes", "--force", "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["new_codes"], 0)
        self.assertEqual(self.printed_codes(), printed)
        self.assertImagesShow(printed)

    def test_a_directory_from_before_the_journal_is_seeded(self):
        text = devices(3, codes=False)
        self.batch(text)
        printed = self.printed_codes()
        os.remove(os.path.join(self.out, "journal.csv"))
        os.remove(os.path.join(self.out, "0002-dev1.hex"))
        p = self.batch(text, "--no-new-codes", "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["remade"], 1)
        self.assertEqual(self.printed_codes(), printed)
        self.assertEqual([l.split(",")[5] for l in read(os.path.join(
            self.out, "journal.csv")).splitlines()[1:]], ["seeded"] * 3)
        run("verify", self.out, check=0)

    def test_an_image_open_in_another_program_is_in_use_not_damaged(self):
        if not tool.WINE or not os.environ.get("STATICHEX_HOLD_FILE"):
            self.skipTest("a Windows program holding a file open")
        text = devices(3, codes=False)
        self.batch(text)
        printed = self.printed_codes()
        before = read(os.path.join(self.out, "0002-dev1.hex"), "rb")
        windows = "Z:" + os.path.join(self.out, "0002-dev1.hex").replace("/", "\\")
        holder = subprocess.Popen([*tool.TOOL[:-1], os.environ["STATICHEX_HOLD_FILE"], windows,
                                   "4000"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            p = self.batch(text, "-q", "--json", check=2)
        finally:
            holder.communicate(timeout=60)
        self.assertIn("0002-dev1.hex is open in another program", p.stderr)
        self.assertNotIn("NEW setup code", p.stderr)
        summary = json.loads(p.stdout)
        self.assertEqual((summary["new_codes"], summary["remade"], summary["failed"]), (0, 0, 1))
        self.assertEqual(read(os.path.join(self.out, "0002-dev1.hex"), "rb"), before)
        p = self.batch(text, "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["kept"], 3)
        self.assertEqual(self.printed_codes(), printed)
        # manifest.csv held as a spreadsheet holds it: nothing is replaced,
        # labels.csv keeps every code.
        labels = read(os.path.join(self.out, "labels.csv"), "rb")
        windows = "Z:" + os.path.join(self.out, "manifest.csv").replace("/", "\\")
        holder = subprocess.Popen([*tool.TOOL[:-1], os.environ["STATICHEX_HOLD_FILE"], windows,
                                   "4000"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            p = self.batch(text, "-q", check=2)
        finally:
            holder.communicate(timeout=60)
        self.assertIn("manifest.csv is open in another program", p.stderr)
        self.assertIn("nothing written", p.stderr)
        self.assertEqual(read(os.path.join(self.out, "labels.csv"), "rb"), labels)

    def test_a_device_that_left_the_csv_keeps_its_code(self):
        both = "base,setup_id,name\n30000,AB,a\n30000,AB,b\n"
        self.batch(both)
        printed = self.printed_codes()
        self.batch("base,setup_id,name\n30000,AB,a\n")
        self.assertIn("0002-b.hex: belongs to no row", run("verify", self.out, check=1).stdout)
        os.remove(os.path.join(self.out, "0002-b.hex"))  # as the operator is told
        self.batch(both, "--no-new-codes")
        self.assertImagesShow(printed)
        # manifest.csv deleted by hand, one image lost: the journal still knows.
        os.remove(os.path.join(self.out, "manifest.csv"))
        os.remove(os.path.join(self.out, "0001-a.hex"))
        self.batch(both, "--no-new-codes")
        self.assertImagesShow(printed)
        self.assertEqual(self.printed_codes(), printed)

    def test_a_refused_row_keeps_its_code(self):
        text = devices(2, codes=False)
        self.batch(text)
        printed = self.printed_codes()
        given = text.replace("30000,,AB,dev1", "30000,31415926,AB,dev1")
        os.remove(os.path.join(self.out, "0002-dev1.hex"))
        self.batch(given, "--no-new-codes", "-q", check=2)
        self.assertNotIn("dev1", self.printed_codes())  # labels.csv lists images only
        self.batch(text, "--no-new-codes", "-q")
        self.assertImagesShow(printed)
        self.assertEqual(self.printed_codes(), printed)

    def test_edited_rows_stay_their_devices(self):
        text = "base,setup_id,name\n30000,AB,dev1\n30000,AB,dev2\n30000,AB,dev3\n"
        self.batch(text)
        printed = self.printed_codes()
        # A corrected setup ID: the same code, announced for the label.
        p = self.batch(text.replace("AB,dev2", "CD,dev2"), "-q", "--json")
        self.assertIn("its setup ID changed from AB to CD", p.stderr)
        self.assertEqual(json.loads(p.stdout)["new_codes"], 1)
        self.assertNotIn("belongs to no row", p.stderr)
        self.assertImagesShow(printed)
        # A name's case: one device (one file on Windows), its image kept.
        p = self.batch(text.replace("AB,dev2", "CD,dev2").replace("dev3", "Dev3"), "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["kept"], 3)
        self.assertEqual(self.image_code("Dev3"), label_code(printed["dev3"]))
        run("verify", self.out, check=0)

    def test_identical_rows_with_given_codes_swapped_are_announced(self):
        text = "base,setup_code,setup_id\n30000,31415926,AB\n30000,27182818,AB\n"
        self.batch(text)
        p = self.batch("base,setup_code,setup_id\n30000,27182818,AB\n30000,31415926,AB\n",
                       "-q", "--json")
        self.assertEqual(json.loads(p.stdout)["new_codes"], 2)
        self.assertEqual(p.stderr.count("NEW setup code"), 2)

    def test_a_damaged_or_foreign_journal_stops_the_run(self):
        text = devices(2, codes=False)
        self.batch(text)
        path = os.path.join(self.out, "journal.csv")
        lines = read(path).splitlines(keepends=True)
        # A line cut short by a kill is ignored, and cut off by the next
        # run that appends.
        with open(path, "a") as f:
            f.write(lines[1][:20])
        self.batch(text)
        run("verify", self.out, check=0)
        self.batch(text, "--new-codes")
        now = read(path)
        self.assertTrue(now.startswith("".join(lines)))
        self.assertEqual({len(l.split(",")) for l in now.splitlines()}, {8})
        with open(path, "w") as f:
            f.write(lines[0] + lines[1].replace("AB", "CD") + lines[2])
        p = self.batch(text, check=2)
        self.assertIn("journal.csv:2: not a journal entry", p.stderr)
        self.assertIn("nothing written", p.stderr)
        self.assertIn("journal.csv:2: not a journal entry", run("verify", self.out, check=1).stdout)

    def test_no_code_goes_out_before_the_journal_holds_it(self):
        # The journal's flush fails (injected): no new code reaches an image
        # or labels.csv.
        text = devices(2, codes=False)
        self.batch(text)
        printed = self.printed_codes()
        env = dict(os.environ, STATICHEX_TEST_FAIL_WRITES="journal.csv:1")
        p = self.batch(text, "--new-codes", "-q", env=env, check=2)
        self.assertIn("cannot flush", p.stderr)
        self.assertNotIn("NEW setup code", p.stderr)
        self.assertImagesShow(printed)
        self.assertEqual(self.printed_codes(), {})
        # A new row's code, at the end of the run: labels.csv is not replaced.
        more = devices(3, codes=False)
        p = self.batch(more, "-q", env=env, check=2)
        self.assertIn("labels.csv NOT written", p.stderr)
        self.assertEqual(self.printed_codes(), {})
        self.batch(more, "-q")
        self.assertEqual({k: v for k, v in self.printed_codes().items() if k in printed}, printed)
        run("verify", self.out, check=0)


class ForeignFilesTest(RunTest):
    def test_files_the_tool_did_not_write_stop_the_run(self):
        text = "base,setup_code,setup_id,name\n30000,31415926,AB,kitchen light\n"
        cases = [
            ("another program's manifest", "manifest.csv", "serial,result\n1,ok\n"),
            ("another program's labels", "labels.csv", "name,code\nx,1\n"),
            ("a text file under an image's name", "0001-kitchen-light.hex", "shopping list\n"),
        ]
        for name, file, content in cases:
            with self.subTest(name):
                out = self.path("out-" + file)
                os.mkdir(out)
                with open(os.path.join(out, file), "w") as f:
                    f.write(content)
                p = self.batch(text, out=out, check=2)
                self.assertIn(os.path.join(out, file), p.stderr)
                self.assertIn("nothing written", p.stderr)
                self.assertEqual(os.listdir(out), [file])
                self.assertEqual(read(os.path.join(out, file)), content)

    def test_a_link_under_an_image_name_is_not_replaced(self):
        if tool.WINE:
            self.skipTest("a POSIX symbolic link")
        os.mkdir(self.out)
        target = self.write("elsewhere.hex", "x")
        os.symlink(target, os.path.join(self.out, "0001-a.hex"))
        p = self.batch("base,setup_id,name\n30000,AB,a\n", check=2)
        self.assertIn("0001-a.hex is not an image", p.stderr)
        self.assertEqual(read(target), "x")


class RecordWriteFailureTest(RunTest):
    """A record that cannot be replaced (a spreadsheet holding it open),
    injected through the tool's file layer: the run says what is true of
    each file."""

    def run_failing(self, fault, check=2):
        env = dict(os.environ, STATICHEX_TEST_FAIL_WRITES=fault)
        return self.batch(self.text, "--force", env=env, check=check)

    def setUp(self):
        super().setUp()
        self.text = devices(3, codes=False)
        self.batch(self.text)
        self.before = {f: read(os.path.join(self.out, f), "rb") for f in os.listdir(self.out)}

    def test_at_the_start(self):
        p = self.run_failing("labels.csv:1")
        self.assertIn("nothing written", p.stderr)
        self.assertEqual(p.stdout, "")
        after = {f: read(os.path.join(self.out, f), "rb") for f in os.listdir(self.out)}
        self.assertEqual(after, self.before)
        run("verify", self.out, check=0)

        p = self.run_failing("manifest.csv:1")
        self.assertNotIn("nothing written", p.stderr)
        self.assertIn("labels.csv replaced by one that lists no image", p.stderr)
        self.assertIn("no image written", p.stderr)
        self.assertEqual(read(os.path.join(self.out, "manifest.csv"), "rb"),
                         self.before["manifest.csv"])
        self.assertEqual(self.labels(), [])
        for f in ["0001-dev0.hex", "0002-dev1.hex", "0003-dev2.hex"]:
            self.assertEqual(read(os.path.join(self.out, f), "rb"), self.before[f])
        out = run("verify", self.out, check=1).stdout
        self.assertIn("no line in labels.csv", out)

    def test_at_the_end(self):
        for fault, written, not_written in [("labels.csv:2", "manifest", "labels"),
                                            ("manifest.csv:2", "labels", "manifest")]:
            with self.subTest(fault):
                env = dict(os.environ, STATICHEX_TEST_FAIL_WRITES=fault)
                p = self.batch(self.text, "--force", "--json", env=env, check=2)
                summary = json.loads(p.stdout)
                self.assertEqual(summary[written], os.path.join(self.out, written + ".csv"))
                self.assertIsNone(summary[not_written])
                self.assertIn("%s.csv written" % os.path.join(self.out, written), p.stderr)
                self.assertIn("%s.csv NOT written" % os.path.join(self.out, not_written), p.stderr)
                p = self.batch(self.text, env=env, check=2)
                self.assertIn("manifest %s" % (os.path.join(self.out, "manifest.csv")
                                               if written == "manifest" else "NOT written"), p.stdout)
                self.assertManifestTrue()
                out = run("verify", self.out, check=1).stdout
                if written == "manifest":
                    self.assertIn("no line in labels.csv", out)  # labels.csv lists no code
                else:
                    self.assertIn("not from the same write", out)
                    self.assertIn("3 rows not run", out)
                # The next run without a fault repairs the records and keeps the images.
                p = self.batch(self.text)
                self.assertIn("3 kept", p.stdout)
                self.assertNotIn("NEW", p.stdout + p.stderr)
                run("verify", self.out, check=0)


class OutputFailureTest(RunTest):
    def test_standard_output_full(self):
        csv_path = self.write("devices.csv", devices(2))
        with open("/dev/full", "w") as full:
            p = subprocess.run([*tool.TOOL, "batch", csv_path, "-o", self.out], stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(p.returncode, 2)
        self.assertIn("standard output", p.stderr)
        self.assertManifestTrue()

    def test_standard_error_full(self):
        # A progress line that cannot be written: the run still writes its
        # records, and then says by its status that its output was lost.
        csv_path = self.write("devices.csv", devices(2))
        with open("/dev/full", "w") as full:
            p = subprocess.run([*tool.TOOL, "batch", csv_path, "-o", self.out], stdout=subprocess.PIPE,
                               stderr=full, text=True, timeout=600)
        self.assertEqual(p.returncode, 2)
        self.assertIn("2 written", p.stdout)
        self.assertEqual([r["status"] for r in self.manifest()], ["written", "written"])
        self.assertLabelsMatchImages()

    def test_injected_full_disk(self):
        # The tool's own write layer fails as a full disk does once a budget
        # of free bytes is spent (a replaced or removed file frees its bytes).
        text = devices(60)
        cases = [  # name, free bytes, a finished run there first, exit status
            ("no room for the first records", 100, False, 2),
            ("no room for the records' reserve", 5000, False, 2),
            ("images fill the disk", 60000, False, 2),
            ("--force over a finished run, no room for the reserve", 5000, True, 2),
            ("--force over a finished run on a nearly full disk", 82000, True, 0),
        ]
        for name, budget, earlier, status in cases:
            with self.subTest(name):
                out = self.path("out-%d-%d" % (budget, earlier))
                finished = None
                if earlier:
                    self.batch(text, out=out)
                    finished = read(os.path.join(out, "manifest.csv"))
                env = dict(os.environ, STATICHEX_TEST_WRITE_BUDGET=str(budget))
                p = self.batch(text, *(["--force"] if earlier else []), check=status, out=out,
                               env=env)
                if os.path.exists(os.path.join(out, "manifest.csv")):
                    self.assertManifestTrue(out)
                self.assertFalse([f for f in os.listdir(out) if f.startswith(".statichex-tmp")])
                if budget < 60000:
                    # Nothing touched: the records are the earlier run's.
                    self.assertIn("No space left on device", p.stderr)
                    self.assertIn("nothing written", p.stderr)
                    self.assertEqual(p.stdout, "")
                    if finished is None:
                        self.assertFalse([f for f in os.listdir(out) if f.endswith(".hex")])
                    else:
                        self.assertEqual(read(os.path.join(out, "manifest.csv")), finished)
                    continue
                # The records fit although the images filled the disk.
                self.assertIn("manifest %s/manifest.csv" % out, p.stdout)
                self.assertLabelsMatchImages(out)
                statuses = [r["status"] for r in self.manifest(out)]
                if status == 2:
                    self.assertIn("No space left on device", p.stderr)
                    self.assertIn("failed", statuses)
                    self.assertIn("written", statuses)
                else:
                    self.assertEqual(set(statuses), {"written"})
                    self.assertNotEqual(read(os.path.join(out, "manifest.csv")), finished)

    def assertRecordsTrue(self, out, p, before):
        """After a run that ran short of room: the records are the earlier
        ones, byte for byte, when it wrote nothing, and labels.csv lists
        exactly the images that the manifest lists in every case."""
        self.assertFalse([f for f in os.listdir(out) if f.startswith(".statichex-tmp")])
        if "nothing written" in p.stderr:
            self.assertEqual(p.stdout, "")
            for name, text in before.items():
                self.assertEqual(read(os.path.join(out, name)), text, name)
        self.assertManifestTrue(out)
        self.assertLabelsMatchImages(out)

    def test_forced_run_at_its_least_room(self):
        # --force over a finished run of a few rows, with many more rows, on
        # a disk of a given number of free bytes (the write budget). Below
        # some room the run refuses; at the least room it does not refuse,
        # all that it writes before its first image has only just fitted:
        # the records that list no image replace the earlier ones there.
        # That room is found by halving, each try on a copy of the finished
        # directory, the records checked after every try.
        finished = self.path("finished")
        self.batch(devices(20), out=finished)
        before = {n: read(os.path.join(finished, n)) for n in ("labels.csv", "manifest.csv")}
        text = devices(100)
        refused, taken = 0, 1 << 17
        tries = 0
        # A step far finer than the records that list no image (about 130
        # bytes a row): a run that took their room only as it wrote them
        # would be caught at the boundary.
        while taken - refused > 1024:
            budget = (refused + taken) // 2
            tries += 1
            out = self.path("out-%d" % tries)
            shutil.copytree(finished, out)
            env = dict(os.environ, STATICHEX_TEST_WRITE_BUDGET=str(budget))
            # Two workers, as on a small machine: the room held for failures
            # follows the count.
            p = subprocess.run([*tool.tool_for(self, env), "batch", self.write("devices.csv", text),
                                "-o", out, "--force", "-j", "2"],
                               capture_output=True, text=True, timeout=600, env=env)
            with self.subTest(budget=budget):
                self.assertIn(p.returncode, (0, 2), p.stderr)
                self.assertRecordsTrue(out, p, before)
            if p.returncode == 2 and "nothing written" in p.stderr:
                self.assertIn("No space left on device", p.stderr)
                refused = budget
            else:
                taken = budget
            shutil.rmtree(out)
        self.assertGreater(refused, 0, "no run was refused: the search proves nothing")
        self.assertLess(taken, 1 << 17, "every run was refused: the search proves nothing")

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "mounting a tmpfs needs root")
    def test_small_tmpfs(self):
        for earlier in (False, True):
            with self.subTest(earlier=earlier):
                mount = tempfile.mkdtemp(prefix="statichex-full-")
                # Mode 0700, as a run's own directory above its output: a
                # tmpfs root is 1777 by default, which Windows (under Wine)
                # sees as a directory anyone may empty.
                if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=448k,mode=0700", "tmpfs",
                                   mount],
                                  capture_output=True).returncode != 0:
                    os.rmdir(mount)
                    self.skipTest("cannot mount a tmpfs here")
                try:
                    out = os.path.join(mount, "out")
                    text = devices(600)
                    before = {}
                    if earlier:
                        # Fill part of the disk with a finished run of fewer
                        # rows; two workers, as on a small machine (the
                        # room held for failures follows the count).
                        self.batch(devices(40), out=out)
                        before = {n: read(os.path.join(out, n))
                                  for n in ("labels.csv", "manifest.csv")}
                        p = self.batch(text, "--force", "-j", "2", check=2, out=out)
                    else:
                        p = self.batch(text, check=2, out=out)
                    # A real full disk in the system's words: Windows says "Disk full".
                    self.assertRegex(p.stderr, "No space left on device|Disk full")
                    self.assertRecordsTrue(out, p, before)
                    if "nothing written" not in p.stderr:
                        # The room held back for the records took them.
                        self.assertIn("manifest %s/manifest.csv" % out, p.stdout)
                        self.assertIn("written", [r["status"] for r in self.manifest(out)])
                finally:
                    subprocess.run(["umount", mount], capture_output=True)
                    os.rmdir(mount)


class InterruptTest(RunTest):
    def interrupt(self, text, *args, rng):
        csv_path = self.write("devices.csv", text)
        manifest = os.path.join(self.out, "manifest.csv")
        before = os.stat(manifest).st_ino if os.path.exists(manifest) else None
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "2", *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Wait for the run's first records (a new manifest, written before
        # the first image and after the interrupt handler is in place), then
        # a random moment more.
        deadline = time.time() + 120
        while time.time() < deadline and p.poll() is None:
            if os.path.exists(manifest) and os.stat(manifest).st_ino != before:
                break
            time.sleep(0.002)
        time.sleep(rng.uniform(0.0, 0.4))
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=300)
        if p.returncode == 130:
            self.assertRegex(err, r"interrupted: \d+ written, \d+ kept, \d+ not run; "
                                  r"run again to resume")
        else:
            self.assertEqual(p.returncode, 0, err)
        self.assertManifestTrue()
        self.assertLabelsMatchImages()
        self.assertFalse([f for f in os.listdir(self.out) if f.startswith(".statichex-tmp")])
        return p.returncode

    def test_interrupted_and_resumed(self):
        rng = random.Random(20261224)
        count = 120
        stops = 0
        for force, codes in [(False, True), (True, True), (False, False), (True, False)]:
            with self.subTest(force=force, codes=codes):
                shutil.rmtree(self.out, ignore_errors=True)
                text = devices(count, codes=codes)
                if force:
                    self.batch(text, "-q")  # a finished directory first
                stops += sum(self.interrupt(text, *(["--force"] if force else []), rng=rng) == 130
                             for _ in range(3))
                resumed = self.batch(text, "-q")
                self.assertIn("%d images" % count, resumed.stdout)
                self.assertEqual({r["status"] for r in self.manifest()} - {"written", "kept"}, set())
                self.assertManifestTrue()
                labels = self.assertLabelsMatchImages()
                self.assertEqual(len({r["setup_code"] for r in labels}), count)
        self.assertGreater(stops, 0, "no run was interrupted; the test proves nothing")


class JsonSummaryTest(RunTest):
    def summary(self, text, *args, check=0, out=None):
        p = self.batch(text, "-q", "--json", *args, check=check, out=out)
        return json.loads(p.stdout)

    def test_counts_and_paths_agree_with_the_records(self):
        out = self.path("run é")  # a directory name outside ASCII stays readable
        text = devices(5)
        first = self.summary(text, out=out)
        self.assertEqual(first["directory"], out)
        self.assertEqual(first["manifest"], os.path.join(out, "manifest.csv"))
        self.assertEqual(first["labels"], os.path.join(out, "labels.csv"))
        self.assertEqual((first["rows"], first["written"], first["kept"], first["failed"],
                          first["not_run"], first["interrupted"]), (5, 5, 0, 0, 0, False))
        # A rerun with a bad row: the counts are the manifest's.
        text = text.replace("20000001", "1234567x")
        again = self.summary(text, "--keep-going", check=2, out=out)
        statuses = [r["status"] for r in self.manifest(out)]
        self.assertEqual((again["kept"], again["failed"], again["written"]),
                         (statuses.count("kept"), statuses.count("failed"),
                          statuses.count("written")))
        self.assertEqual(again["failed"], 1)

    def test_dry_run(self):
        p = self.batch(devices(3).replace("20000002", "2"), "--dry-run", "--json", check=2)
        self.assertEqual(json.loads(p.stdout), {"dry_run": True, "rows": 3, "bad": 1})
        self.assertFalse(os.path.exists(self.out))


class VerifyDirectoryTest(RunTest):
    def setUp(self):
        super().setUp()
        self.text = ("name,base,setup_code,setup_id,uuid,payload\n"
                     "a,30000,31415926,AB,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F,SGVsbG8=\n"
                     "b,30000,,CD,,\n"
                     "c,40000,,EF,,\n")
        self.batch(self.text)
        self.devices = self.path("devices.csv")

    def verify(self, *args, check):
        p = run("verify", self.out, *args, check=check)
        return p.stdout

    def test_a_good_run_checks(self):
        out = self.verify(check=0)
        self.assertIn("3 images checked", out)
        self.verify("--csv", self.devices, check=0)

    def test_missing_altered_and_mismatched_images(self):
        os.remove(os.path.join(self.out, "0001-a.hex"))
        with open(os.path.join(self.out, "0002-b.hex"), "a") as f:
            f.write("\n")
        out = self.verify(check=1)
        self.assertIn("0001-a.hex: missing", out)
        self.assertIn("0002-b.hex: its SHA-256", out)
        self.assertNotIn("0003-c.hex", out)

    def test_label_that_does_not_match_its_image(self):
        path = os.path.join(self.out, "labels.csv")
        rows = records(path)
        rows[1]["setup_code"], rows[2]["setup_code"] = rows[2]["setup_code"], rows[1]["setup_code"]
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            w.writerows(rows)
        out = self.verify(check=1)
        self.assertIn("0002-b.hex: its setup code is not the one in labels.csv", out)
        self.assertIn("0003-c.hex: its setup code is not the one in labels.csv", out)

    def test_image_of_another_row(self):
        # Another row's complete image under this row's name, its hash
        # recorded: only the devices CSV tells.
        src, dst = (os.path.join(self.out, f) for f in ("0003-c.hex", "0002-b.hex"))
        shutil.copy(src, dst)
        path = os.path.join(self.out, "manifest.csv")
        rows = records(path)
        rows[1]["sha256"] = hashlib.sha256(read(dst, "rb")).hexdigest()
        rows[1]["setup_id"] = "EF"
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            w.writerows(rows)
        os.remove(os.path.join(self.out, "labels.csv"))
        # The journal knows which code b's label shows; the CSV, its values.
        out = self.verify(check=1)
        self.assertIn("0002-b.hex: its setup code is not the one journal.csv holds", out)
        out = self.verify("--csv", self.devices, check=1)
        self.assertIn("0002-b.hex: not the image of its row", out)

    def test_no_manifest(self):
        run("verify", self.dir, check=2)
        run("verify", self.out, "--setup-code", "31415926", check=2)

    def rewrite_manifest(self, change):
        path = os.path.join(self.out, "manifest.csv")
        rows = records(path)
        change(rows)
        with open(path, "w", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            w.writeheader()
            w.writerows(rows)

    def patch_image(self, file, offset, change):
        """Changes the bytes of the record at image offset `offset` (base
        0x30000) and fixes its checksum, then records the new SHA-256: only
        the image's own contents can tell."""
        path = os.path.join(self.out, file)
        lines = read(path).splitlines()
        for i, line in enumerate(lines):
            raw = bytes.fromhex(line[1:])
            if raw[3] == 0 and (raw[1] << 8 | raw[2]) == offset:
                lines[i] = hex_record(offset, 0, change(bytearray(raw[4:-1])))
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        digest = hashlib.sha256(read(path, "rb")).hexdigest()
        self.rewrite_manifest(lambda rows: [r.update(sha256=digest) for r in rows if r["file"] == file])

    def test_verifier_and_uuid_are_checked_in_the_image(self):
        def flip(data):
            data[0] ^= 1
            return bytes(data)
        self.patch_image("0002-b.hex", 0x120, flip)
        self.patch_image("0001-a.hex", 0x300, flip)
        os.remove(os.path.join(self.out, "labels.csv"))  # the codes from the images alone
        out = self.verify(check=1)
        self.assertIn("0002-b.hex: its verifier does not belong to its setup code", out)
        self.assertIn("0001-a.hex: its instance UUID is not the manifest's", out)
        self.assertIn("2 failing", out)
        # A rerun keeps neither: the UUID is the CSV's, the verifier is
        # recomputed; both are made again with the codes their labels show.
        p = self.batch(self.text)
        self.assertIn("2 written, 1 kept, 0 failed, 0 not run, 2 made again with their labels' "
                      "codes", p.stdout)
        self.verify("--csv", self.devices, check=0)

    def test_stored_code_above_eight_digits(self):
        path = os.path.join(self.out, "0003-c.hex")
        f = image_fields(path)
        write_image(path, 0x40000, 100000000, b"EF", f["salt"], srp_verifier(f["salt"], 100000000))
        digest = hashlib.sha256(read(path, "rb")).hexdigest()
        self.rewrite_manifest(lambda rows: rows[2].update(sha256=digest))
        os.remove(os.path.join(self.out, "labels.csv"))
        self.assertIn("0003-c.hex: its setup code is not one of 8 digits", self.verify(check=1))

    def test_incomplete_runs_never_check(self):
        # (name, what to do to the finished run, a line verify must print)
        def failed_row():
            self.batch(self.text + "d,30000,,ABCDE,,\n", "--keep-going", check=2)

        def csv_row_without_image():
            with open(self.devices, "a") as f:
                f.write("d,30000,,GH,,\n")

        def label_without_image():
            rows = records(os.path.join(self.out, "labels.csv"))
            with open(os.path.join(self.out, "labels.csv"), "a", newline="") as f:
                f.write("9,x,AB,271-82-818,%s\n" % rows[0]["record"])

        def leftover_temporary():
            self.write("out/.statichex-tmp-4242-0", ":10000000")

        def full_disk():
            shutil.rmtree(self.out)
            env = dict(os.environ, STATICHEX_TEST_WRITE_BUDGET="60000")
            self.batch(devices(60), check=2, env=env)
            os.remove(self.devices)

        cases = [
            ("a failed row", failed_row, "incomplete: 0 not run, 1 failed"),
            ("a CSV row without an image", csv_row_without_image,
             "devices.csv:5: row 4: no image in the manifest"),
            ("a label without an image", label_without_image,
             "labels.csv:5: row 9 has a label but no image"),
            ("a leftover temporary", leftover_temporary, "secrets"),
            ("a full disk", full_disk, " failed: cannot write"),
        ]
        for name, spoil, says in cases:
            with self.subTest(name):
                shutil.rmtree(self.out)
                self.write("devices.csv", self.text)
                self.batch(self.text)
                spoil()
                with_csv = ["--csv", self.devices] if os.path.exists(self.devices) else []
                out = self.verify(*with_csv, check=1)
                self.assertIn(says, out)

    def stopped_run(self, stop):
        csv_path = self.write("many.csv", devices(300, codes=False))
        shutil.rmtree(self.out)
        manifest = os.path.join(self.out, "manifest.csv")
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_new_manifest(p, manifest, None)
        time.sleep(0.05)
        stop(p)
        p.communicate(timeout=300)
        return p.returncode

    def test_during_a_live_run(self):
        csv_path = self.write("many.csv", devices(400, codes=False))
        shutil.rmtree(self.out)
        manifest = os.path.join(self.out, "manifest.csv")
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_new_manifest(p, manifest, None)
            out = run("verify", self.out, check=1).stdout
            still_running = p.poll() is None
        finally:
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=300)
        if not still_running:
            self.skipTest("the run ended first: the test proves nothing")
        self.assertIn("a batch run is in progress here", out)
        self.assertNotIn("delete it", out)
        self.assertNotIn("was killed", out)

    def test_after_an_interrupt(self):
        status = self.stopped_run(lambda p: p.send_signal(signal.SIGINT))
        if status == 0:
            self.skipTest("the run finished before the interrupt")
        self.assertEqual(status, 130)
        self.assertRegex(self.verify(check=1), r"incomplete: [0-9,]+ not run, 0 failed")

    def test_after_a_kill(self):
        if tool.WINE:
            self.skipTest("a kill of the Windows tool under Wine")
        self.assertEqual(self.stopped_run(lambda p: p.kill()), -signal.SIGKILL)
        out = self.verify(check=1)
        self.assertRegex(out, r"incomplete: [0-9,]+ not run, 0 failed")
        self.assertIn("rows not run: the run did not finish", out)

    def test_a_link_to_the_directory(self):
        if tool.WINE:
            self.skipTest("a POSIX symbolic link")
        link = self.path("link")
        os.symlink(self.out, link)
        self.assertIn("3 images checked", run("verify", link, check=0).stdout)


def first_number(call):
    """The first argument of a call's text, "fsync(5 )" -> "5"."""
    return call.split("(", 1)[1].strip(" )").split(",")[0]


def trace_calls(lines):
    """strace -f output as (call text, result) in order, with the
    <unfinished ...> and <... resumed> halves of a call joined. A close takes
    its place where it began, every other call where it returned: a number
    that a close gives up may be handed out again before its return shows."""
    pending, calls = {}, []
    for line in lines:
        pid, _, rest = line.partition(" ")
        rest = rest.strip()
        if rest.endswith("<unfinished ...>"):
            text = rest[:-len("<unfinished ...>")]
            if text.startswith("close("):
                calls.append([text.strip(), "0"])
            pending[pid] = text
            continue
        if rest.startswith("<..."):
            start = pending.pop(pid, "")
            if start.startswith("close("):
                continue
            rest = start + rest.split("resumed>", 1)[1]
        if " = " in rest:
            text, _, result = rest.rpartition(" = ")
            calls.append([text.strip(), result.split()[0]])
    return calls


class DurabilityTest(RunTest):
    def test_data_flushed_before_each_rename_and_the_directory_after_the_records(self):
        if tool.WINE or not shutil.which("strace"):
            self.skipTest("strace of the Linux tool")
        trace = self.path("trace.txt")
        csv_path = self.write("devices.csv", devices(4, codes=False))
        p = subprocess.run(["strace", "-f", "-o", trace, "-e",
                            "trace=openat,fdatasync,fsync,rename,renameat,renameat2,close", *tool.TOOL, "batch",
                            csv_path, "-o", self.out, "-j", "2", "-q"],
                           capture_output=True, text=True, timeout=300)
        if p.returncode != 0 and "ptrace" in p.stderr:
            self.skipTest("ptrace is not permitted here")
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(trace) as f:
            calls = trace_calls(f.readlines())
        opened, synced, renames, dir_syncs, journal_fds, sources = {}, set(), [], [], {}, {}
        for i, (text, result) in enumerate(calls):
            name = text.split("(", 1)[0]
            if name == "openat" and result.isdigit():
                opened[result] = (text.split('"')[1], "O_DIRECTORY" in text)
            elif name in ("fdatasync", "fsync") and result == "0":
                path, directory = opened.get(first_number(text), ("", False))
                if directory:
                    dir_syncs.append(i)
                else:
                    synced.add(path)
                    if path == "journal.csv":
                        journal_fds[i] = path
            elif name == "close":
                opened.pop(first_number(text), None)
            elif name in ("rename", "renameat", "renameat2") and result == "0":
                source, target = text.split('"')[1], text.split('"')[3]
                # Every file reaches its name only after its data is on disk.
                self.assertIn(source, synced, target)
                renames.append((i, os.path.basename(target)))
                sources[os.path.basename(target)] = source
        self.assertEqual(sum(t == "manifest.csv" for _, t in renames), 2)
        # The codes are in the journal, on disk, before the labels.csv that
        # shows them takes its name.
        journal_syncs = [i for i, (text, result) in enumerate(calls)
                         if text.startswith(("fdatasync(", "fsync(")) and result == "0"
                         and journal_fds.get(i) is not None]
        last_labels = max(i for i, t in renames if t == "labels.csv")
        self.assertTrue(any(i < last_labels for i in journal_syncs), journal_syncs)
        # The final records are written into the room held back for them,
        # which is never given up before they fill it.
        self.assertEqual((sources["labels.csv"], sources["manifest.csv"]),
                         (".statichex-tmp-records-room-labels", ".statichex-tmp-records-room"))
        last_manifest = max(i for i, t in renames if t == "manifest.csv")
        last_image = max(i for i, t in renames if t.endswith(".hex"))
        # The images' names reach the disk before the records that list them,
        # and the records' names before the run ends.
        self.assertTrue(any(last_image < i < last_manifest for i in dir_syncs))
        self.assertTrue(any(i > last_manifest for i in dir_syncs))

    def test_a_failed_directory_flush_leaves_records_that_are_not_durable(self):
        # The directory's flushes are the run's only fsync calls (files take
        # fdatasync); a rerun that appends nothing to the journal makes two,
        # before its final records and after them.
        if tool.WINE or not shutil.which("strace"):
            self.skipTest("strace of the Linux tool")
        csv_path = self.write("devices.csv", devices(3, codes=False))
        self.batch(devices(3, codes=False))
        for when in ("1", "2"):
            with self.subTest(flush=when):
                p = subprocess.run(["strace", "-f", "-o", os.devnull, "-e", "trace=fsync", "-e",
                                    "inject=fsync:error=EIO:when=" + when, *tool.TOOL, "batch",
                                    csv_path, "-o", self.out, "-q"],
                                   capture_output=True, text=True, timeout=300)
                if "ptrace" in p.stderr:
                    self.skipTest("ptrace is not permitted here")
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn("cannot flush", p.stderr)
                self.assertIn("are not durable", p.stderr)

    def test_a_second_run_is_refused_at_once(self):
        csv_path = self.write("devices.csv", devices(400))
        manifest = os.path.join(self.out, "manifest.csv")
        first = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_new_manifest(first, manifest, None)
            second = subprocess.run([*tool.TOOL, "batch", csv_path, "-o", self.out, "-q"],
                                    capture_output=True, text=True, timeout=120)
            still_running = first.poll() is None
        finally:
            first.send_signal(signal.SIGINT)
            first.communicate(timeout=300)
        self.assertTrue(still_running, "the first run ended first: the test proves nothing")
        self.assertEqual(second.returncode, 2)
        self.assertIn("in use by another statichex run", second.stderr)


class DryRunAndCsvTest(RunTest):
    def test_dry_run_names_every_bad_line(self):
        text = ("base,setup_code,setup_id\n"
                "30000,31415926,AB\n"
                "3000G,,AB\n"
                "30000,7654320,AB\n"
                "30000,,ABCDE\n"
                "30000,,AB\n")
        csv_path = self.write("devices.csv", text)
        p = run("batch", csv_path, "--dry-run", check=2)
        for where in ("devices.csv:3:1", "devices.csv:4:7", "devices.csv:5:8"):
            self.assertIn(where, p.stderr)
        self.assertIn("5 rows checked: 3 bad", p.stdout)
        self.assertNotIn("7654320", p.stderr + p.stdout)
        p = run("batch", csv_path, "--dry-run", "-o", self.out, check=2)
        self.assertFalse(os.path.exists(self.out))
        good = self.write("good.csv", "base,setup_id\n30000,AB\n")
        run("batch", good, "--dry-run", check=0)
        self.assertEqual(sorted(os.listdir(self.dir)), ["devices.csv", "good.csv"])

    def test_names_with_control_characters_or_not_utf8(self):
        # Names go into the records and onto labels as they are.
        for name, says in ((b"a\x01b", "name holds a control character (byte 01 at character 2)"),
                           (b"tab\there", "name holds a control character (byte 09"),
                           (b"Caf\xe9", "name is not UTF-8 text (a Windows-1252 export?): save "
                                         "the file as CSV UTF-8")):
            with self.subTest(name=name):
                csv_path = self.write("names.csv", b"base,setup_id,name\n30000,AB," + name +
                                      b"\n", "wb")
                p = subprocess.run([*tool.TOOL, "batch", csv_path, "-o", self.out],
                                   capture_output=True, timeout=300)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(("names.csv:2:10: " + says).encode(), p.stderr)
                self.assertFalse(os.path.exists(self.out))
        # A name that a run's records already hold (written before such names
        # were refused) keeps the run resumable.
        self.batch("base,setup_id,name\n30000,AB,Cafe\n")
        manifest = os.path.join(self.out, "manifest.csv")
        with open(manifest, "rb") as f:
            text = f.read().replace(b",Cafe,", b",Caf\xe9,")
        with open(manifest, "wb") as f:
            f.write(text)
        csv_path = self.write("names.csv", b"base,setup_id,name\n30000,AB,Caf\xe9\n", "wb")
        p = subprocess.run([*tool.TOOL, "batch", csv_path, "-o", self.out], capture_output=True,
                           timeout=300)
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_csv_as_users_write_it(self):
        text = (" Base ,SETUP_CODE,Setup_ID, Name ,colour\n"
                "30000,123-45-679,AB,one,red\n"
                "30000,,CD,two,blue\n"
                "\n")
        p = self.batch(text, check=2)
        self.assertIn('--ignore-column "colour"', p.stderr)
        p = self.batch(text.replace("123-45-679", "123-45-678"), "--ignore-column", "colour")
        self.assertIn("devices.csv:2:7: warning: the setup code is one that anyone would try first",
                      p.stderr)
        self.batch(text, "--ignore-column", "colour")
        labels = self.labels()
        self.assertEqual([r["name"] for r in labels], ["one", "two"])
        self.assertEqual(labels[0]["setup_code"], "123-45-679")

    def test_duplicate_given_codes_are_refused(self):
        # A spreadsheet's fill-down: one code on two devices, in both forms.
        text = ("base,setup_code,setup_id,name\n30000,314-15-926,AB,a\n30000,27182818,AB,b\n"
                "30000,31415926,AB,c\n")
        p = self.batch(text, check=2)
        self.assertIn("devices.csv:2:7: setup_code is the same in 2 rows (lines 2, 4)", p.stderr)
        self.assertIn("devices.csv:4:7: setup_code is the same", p.stderr)
        self.assertNotIn("devices.csv:3:", p.stderr)
        self.assertNoSecret(31415926, p.stderr)
        self.assertFalse(os.path.exists(self.out))
        self.batch(text, "--allow-duplicate-codes")
        self.assertEqual([r["setup_code"] for r in self.labels()],
                         ["314-15-926", "271-82-818", "314-15-926"])
        run("verify", self.out, "--csv", self.path("devices.csv"), check=1)
        run("verify", self.out, "--csv", self.path("devices.csv"), "--allow-duplicate-codes", check=0)

    def test_summary_details(self):
        # A path with a trailing separator is joined once; a failed row keeps
        # its setup ID; progress counts images, not rows; a rerun that only
        # keeps images still has a rate.
        text = "base,setup_code,setup_id,name\n30000,,AB,a\n3000G,,CD,b\n30000,,EF,c\n"
        csv_path = self.write("devices.csv", text)
        p = run("batch", csv_path, "-o", self.out + os.sep, "--keep-going", check=2)
        self.assertIn("manifest %s, labels %s" % (os.path.join(self.out, "manifest.csv"),
                                                   os.path.join(self.out, "labels.csv")), p.stdout)
        self.assertIn("2/3 images (66%), 1 failed", p.stderr)
        self.assertNotIn("3/3 images", p.stderr)
        self.assertEqual([r["setup_id"] for r in self.manifest()], ["AB", "CD", "EF"])
        p = self.batch(text.replace("3000G,,CD,b\n", ""))
        self.assertIn("2 kept", p.stdout)
        self.assertNotIn(" 0.0 images/s", p.stdout)
        if tool.WINE:
            # A directory written with backslashes is named with them throughout.
            windows = "Z:" + self.out.replace("/", "\\")
            p = run("batch", csv_path, "-o", windows, check=0)
            self.assertIn("manifest %s\\manifest.csv, labels %s\\labels.csv" % (windows, windows),
                          p.stdout)

    def test_uuid_without_payload_warns(self):
        text = "base,setup_code,setup_id,uuid\n30000,,AB,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F\n"
        p = self.batch(text)
        self.assertIn("devices.csv:2:11: warning: an image stores the instance UUID only "
                      "together with a payload", p.stderr)


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
