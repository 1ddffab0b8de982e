#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of a production run on a machine that other people
use: a run directory that another user owns or can write to is refused
before anything is written, and so is one below a directory that another
user could swap it in (the whole path is checked, links included); a
kept image and the run's records must be the run user's own files with
one name; the directory swapped for a link in mid-run changes nothing;
verify DIR certifies only a run that its owner alone controls, and never
waits on a FIFO.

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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from batch_run_case import RunTest, devices, wait_for_new_manifest  # noqa: E402
from tool_under_test import read  # noqa: E402

NOBODY = 65534
ROW = "base,setup_code,setup_id,name\n30000,24681357,AB02,b\n"


def posix(case, why="POSIX users, modes and FIFOs"):
    if tool.WINE:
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
        tool.run("gen", "--base", "30000", "--setup-code", "24681357", "--setup-id", "AB02",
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
        if os.geteuid() == 0 and not tool.WINE:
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
        if tool.WINE:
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
        p = subprocess.Popen([*tool.TOOL, "batch", csv_path, "-o", self.out, "-j", "1", "-q"],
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
        self.assertIn(self.out + " no longer names the directory that this run wrote", err)
        self.assertEqual(os.listdir(elsewhere), [])
        kept = self.out + ".locked"
        self.assertEqual({r["status"] for r in self.manifest(kept)}, {"written"})
        self.assertEqual(len(self.labels(kept)), 600)
        self.assertManifestTrue(kept)


def as_user(uid, action):
    """Runs action() in a child process that has become uid, as another
    user of the machine would act; returns whether it succeeded."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgid(uid)
            os.setuid(uid)
            action()
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def chown_tree(top, uid):
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, uid)
    os.lchown(top, uid, uid)


class TrustRuleTest(RunTest):
    """The rule for the whole path, each of its checks once: the ancestors'
    modes, the sticky exception, a link's owner, the records' owner, and
    verify DIR's owner (--owner, --no-owner-check)."""

    def setUp(self):
        super().setUp()
        posix(self)
        if os.geteuid() != 0:
            self.skipTest("another user's files need root")
        # The workspace is reachable by the other user, as /srv or /tmp is.
        os.chmod(self.dir, 0o755)

    def shared(self, name, mode):
        path = self.path(name)
        os.mkdir(path)
        os.chmod(path, mode)
        return path

    def verify(self, out, *args, check):
        p = subprocess.run([*tool.TOOL, "verify", out, *args], capture_output=True, text=True,
                           timeout=300)
        self.assertEqual(p.returncode, check, (p.stdout, p.stderr))
        return p

    def test_a_directory_below_one_that_others_can_write_is_refused(self):
        # A root-owned 0777 parent (the other user can rename the run away
        # and put hers in its place), a team directory 2775 (its group can),
        # and a sticky 1777 parent whose entry is another user's.
        for mode, says in ((0o777, "can be written by other users (mode 0777)"),
                           (0o2775, "can be written by other users (mode 2775)")):
            with self.subTest(mode=oct(mode)):
                parent = self.shared("parent-%o" % mode, mode)
                out = os.path.join(parent, "run")
                p = self.batch(ROW, out=out, check=2)
                self.assertIn(parent + " (on the path of " + out + ") " + says, p.stderr)
                self.assertIn("nothing written", p.stderr)
                self.assertFalse(os.path.exists(out))
        # The sticky exception: the user's own entry in a 1777 directory is
        # safe (nobody else can rename or remove it) ...
        sticky = self.shared("sticky", 0o1777)
        mine = os.path.join(sticky, "mine")
        self.batch(ROW, out=mine)
        self.verify(mine, check=0)
        # ... another user's entry there is not, even when it holds
        # a directory of the run user's.
        theirs = os.path.join(sticky, "theirs")
        os.mkdir(theirs, 0o777)
        os.chown(theirs, NOBODY, NOBODY)
        p = self.batch(ROW, out=os.path.join(theirs, "run"), check=2)
        self.assertIn("belongs to another user (uid %d)" % NOBODY, p.stderr)

    def test_the_swap_under_a_writable_parent_is_refused_by_batch_and_verify(self):
        # The run finishes under a parent that everyone can write. The other
        # user renames it away and puts her own run, whose codes she knows,
        # under the same name, closed to others as the tool would leave it.
        parent = self.shared("open", 0o777)
        out = os.path.join(parent, "images")
        os.chmod(parent, 0o755)
        self.batch(ROW, out=out)
        os.chmod(parent, 0o777)
        self.verify(out, check=1)  # the parent alone is a problem now
        forged = self.path("forged")
        self.batch(ROW, out=forged)
        chown_tree(forged, NOBODY)
        os.chmod(forged, 0o755)
        os.rename(forged, os.path.join(parent, "forged"))  # as if she had made it there
        forged = os.path.join(parent, "forged")
        self.assertTrue(as_user(NOBODY, lambda: (os.rename(out, out + ".away"),
                                                 os.rename(forged, out))),
                        "the other user could not swap the run: the test proves nothing")
        p = self.verify(out, "--csv", self.write("devices.csv", ROW), check=1)
        self.assertIn(parent + " (on the path of " + out + ") can be written by other users",
                      p.stdout)
        # Under a parent that only root can change, her run is still hers:
        # refused for the user, certified only when its owner is named.
        safe = self.shared("safe", 0o755)
        os.rename(out, os.path.join(safe, "images"))
        out = os.path.join(safe, "images")
        p = self.verify(out, check=1)
        self.assertIn(out + " belongs to another user (uid %d)" % NOBODY, p.stdout)
        self.assertIn("manifest.csv: belongs to another user (uid %d)" % NOBODY, p.stdout)
        p = self.verify(out, "--owner", str(NOBODY), check=0)
        self.assertIn("owner nobody", p.stdout)
        self.batch(ROW, out=out, check=2)

    def test_another_users_link_is_not_followed(self):
        # Another user's link pointing at a directory of root's, in a
        # directory of root's and in a sticky one: root's run must not
        # write there.
        target = self.shared("root-secret", 0o700)
        for holder, mode, says in ((self.dir, None, "is a symbolic link of another user"),
                                   (self.shared("tmp", 0o1777), 0o1777,
                                    "is shared (mode 1777) and its entry images belongs to "
                                    "another user")):
            with self.subTest(holder=mode):
                link = os.path.join(holder, "images")
                os.symlink(target, link)
                os.lchown(link, NOBODY, NOBODY)
                p = self.batch(ROW, out=link, check=2)
                self.assertIn(" (on the path of " + link + ") " + says, p.stderr)
                self.assertEqual(os.listdir(target), [])
        # The user's own link is followed.
        os.lchown(link, 0, 0)
        self.batch(ROW, out=link)
        self.assertIn("manifest.csv", os.listdir(target))
        # A link of the user's own in a directory of another user's is not.
        theirs = self.shared("theirs", 0o755)
        os.chown(theirs, NOBODY, NOBODY)
        os.symlink(target, os.path.join(theirs, "images"))
        p = self.batch(ROW, out=os.path.join(theirs, "images"), check=2)
        self.assertIn(theirs + " (on the path of", p.stderr)

    def test_records_of_another_user_are_never_read(self):
        # A manifest.csv or labels.csv planted by another user while the
        # directory was open, then the directory closed (chmod 700) and run
        # again: refused; verify names it as a problem.
        for name in ("manifest.csv", "labels.csv"):
            with self.subTest(name):
                out = self.path("run-" + name)
                self.batch(ROW, out=out)
                record = os.path.join(out, name)
                os.chown(record, NOBODY, NOBODY)
                os.chmod(record, 0o644)
                os.chmod(out, 0o700)
                before = read(record)
                p = self.batch(ROW, out=out, check=2)
                self.assertIn(record + ": belongs to another user (uid %d)" % NOBODY, p.stderr)
                self.assertNotIn("NEW setup code", p.stderr)
                self.assertEqual(read(record), before)
                p = self.verify(out, check=1)
                self.assertIn(record + ": belongs to another user", p.stdout)

    def test_verify_refuses_links_and_files_open_to_others(self):
        for name in ("0001-b.hex", "manifest.csv", "labels.csv"):
            with self.subTest(link=name):
                out = self.path("linked-" + name)
                self.batch(ROW, out=out)
                path = os.path.join(out, name)
                os.rename(path, path + ".real")
                os.symlink(name + ".real", path)
                p = self.verify(out, check=1)
                self.assertIn(path + ": a symbolic link", p.stdout)
        out = self.path("open-files")
        self.batch(ROW, out=out)
        os.chmod(os.path.join(out, "0001-b.hex"), 0o644)
        p = self.verify(out, check=1)
        self.assertIn("0001-b.hex: open to other users (mode 0644)", p.stdout)
        # A copy on a file system without owners (vfat shows every file as
        # one user's, 0755): verified only with the option that says so.
        chown_tree(out, NOBODY)
        for f in os.listdir(out):
            os.chmod(os.path.join(out, f), 0o755)
        self.verify(out, check=1)
        p = self.verify(out, "--no-owner-check", check=0)
        self.assertIn("owners, permissions and links NOT checked (--no-owner-check)", p.stdout)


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
                    p = subprocess.run([*tool.TOOL, "verify", self.out], capture_output=True,
                                       text=True, timeout=60)
                finally:
                    os.remove(path)
                    os.rename(saved, path)
                self.assertEqual(p.returncode, 1, (p.stdout, p.stderr))
                self.assertIn(path + ": not a regular file", p.stdout)
        tool.run("verify", self.out, check=0)


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
