#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of a production run on a machine that other people
use: a run directory that another user owns or can write to is refused
before anything is written, a kept image must be the run user's own file
with one name, the directory swapped for a link in mid-run changes
nothing, and verify DIR never waits on a FIFO.

Usage: test_shared_pc.py [--run-with WORD]... [--wine] STATICHEX_BINARY [unittest arguments]

Under Wine the parts that need another user, POSIX modes, FIFOs or
signals are skipped.

Oracles: the records are read with Python's csv module, the files' bytes
and modes with Python's os module.
"""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_statichex as base  # noqa: E402
from test_batch_run import RunTest, devices, read, wait_for_new_manifest  # noqa: E402

NOBODY = 65534
ROW = "base,setup_code,setup_id,name\n30000,24681357,AB02,b\n"


def posix(case, why="POSIX users, modes and FIFOs"):
    if base.WINE:
        case.skipTest(why)


class RunDirectoryTest(RunTest):
    def assertRefused(self, out, says):
        before = sorted(os.listdir(out))
        p = self.batch(ROW, out=out, check=2)
        self.assertIn(out, p.stderr)
        self.assertIn(says, p.stderr)
        self.assertIn("nothing written", p.stderr)
        self.assertEqual(sorted(os.listdir(out)), before)

    def test_another_users_directory_is_refused_with_its_planted_image(self):
        posix(self)
        if os.geteuid() != 0:
            self.skipTest("chown to another user needs root")
        # The other user's directory, and an image with a code they chose
        # under the name that the row gets.
        out = self.path("shared-run")
        os.mkdir(out, 0o700)
        planted = os.path.join(out, "0001-b.hex")
        base.run("gen", "--base", "30000", "--setup-code", "24681357", "--setup-id", "AB02",
                 "-o", planted, check=0)
        os.chown(planted, NOBODY, NOBODY)
        os.chown(out, NOBODY, NOBODY)
        self.assertRefused(out, "belongs to another user")

    def test_a_directory_others_can_write_to_is_refused(self):
        posix(self)
        for mode in (0o770, 0o702, 0o777, 0o1777):
            with self.subTest(mode=oct(mode)):
                out = self.path("open-%o" % mode)
                os.mkdir(out)
                os.chmod(out, mode)
                self.assertRefused(out, "can be written by other users")
        # Readable by others only: used, with the warning it always had.
        out = self.path("readable")
        os.mkdir(out)
        os.chmod(out, 0o755)
        p = self.batch(ROW, out=out)
        self.assertIn("is open to other users", p.stderr)

    def test_a_kept_image_must_be_the_users_own_with_one_link(self):
        # Under Wine too: the link is made on the Linux side, where the
        # Windows tool sees it as a file with two links.
        cases = [("a second link", lambda image: os.link(image, self.path("second-name.hex")))]
        if os.geteuid() == 0 and not base.WINE:
            cases.append(("another user's file", lambda image: os.chown(image, NOBODY, NOBODY)))
        for name, change in cases:
            with self.subTest(name):
                out = self.path("run-" + name.replace(" ", "-").replace("'", ""))
                self.batch(ROW, out=out)
                image = os.path.join(out, "0001-b.hex")
                old = read(image, "rb")
                change(image)
                self.batch(ROW, out=out)
                self.assertEqual([r["status"] for r in self.manifest(out)], ["written"])
                self.assertManifestTrue(out)
                st = os.stat(image)
                self.assertEqual((st.st_nlink, st.st_uid), (1, os.geteuid()))
                self.assertNotEqual(read(image, "rb"), old)  # a fresh salt
                if name == "a second link":  # the other name is left as it was
                    self.assertEqual(read(self.path("second-name.hex"), "rb"), old)
        # The user's own image with one link is kept, and made owner-only.
        out = self.path("run-own")
        self.batch(ROW, out=out)
        image = os.path.join(out, "0001-b.hex")
        os.chmod(image, 0o644)
        self.batch(ROW, out=out)
        self.assertEqual([r["status"] for r in self.manifest(out)], ["kept"])
        # Under Wine only the others' bits are the tool's: the group's are
        # Wine's copy of the owner's, and those come from the DACL that Wine
        # writes back, with execute where the tool grants none.
        if base.WINE:
            self.assertEqual(os.stat(image).st_mode & 0o007, 0)
        else:
            self.assertMode(image, 0o600)

    def test_the_directory_swapped_for_a_link_mid_run(self):
        posix(self, "POSIX signals and links")
        csv_path = self.write("devices.csv", devices(600))
        manifest = os.path.join(self.out, "manifest.csv")
        elsewhere = self.path("elsewhere")
        os.mkdir(elsewhere)
        os.chmod(elsewhere, 0o777)
        p = subprocess.Popen([*base.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for_new_manifest(p, manifest, None)
            # Paused between rows, the directory is moved away and a link
            # to a directory that everyone can write put in its place.
            p.send_signal(signal.SIGSTOP)
            at_pause = self.manifest()
            os.rename(self.out, self.out + ".locked")
            os.symlink(elsewhere, self.out)
            p.send_signal(signal.SIGCONT)
            out, err = p.communicate(timeout=300)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.assertIn("not-run", {r["status"] for r in at_pause},
                      "the run had ended at the pause: the test proves nothing")
        self.assertEqual(p.returncode, 0, err)
        self.assertEqual(os.listdir(elsewhere), [])
        kept = self.out + ".locked"
        self.assertEqual({r["status"] for r in self.manifest(kept)}, {"written"})
        self.assertEqual(len(self.labels(kept)), 600)
        self.assertManifestTrue(kept)


class VerifyFifoTest(RunTest):
    def test_a_fifo_at_an_image_or_at_labels_is_a_problem_at_once(self):
        posix(self)
        self.batch(devices(2))
        for name in ("0001-dev0.hex", "labels.csv"):
            with self.subTest(name):
                path = os.path.join(self.out, name)
                saved = path + ".saved"
                os.rename(path, saved)
                os.mkfifo(path, 0o600)
                try:
                    # A reader that blocked would wait for a writer for ever.
                    p = subprocess.run([*base.TOOL, "verify", self.out], capture_output=True,
                                       text=True, timeout=60)
                finally:
                    os.remove(path)
                    os.rename(saved, path)
                self.assertEqual(p.returncode, 1, (p.stdout, p.stderr))
                self.assertIn(path + ": not a regular file", p.stdout)
        base.run("verify", self.out, check=0)


if __name__ == "__main__":
    base.take_tool_arguments(sys.argv)
    unittest.main()
