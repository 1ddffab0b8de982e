#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A model-based test of a production run: random sequences of what a
factory does to a run directory (reruns; --force and --new-codes runs killed
at random moments; images deleted, damaged, swapped, swapped in from another
run, restored from an old backup; rows inserted, removed, reordered, put
back, edited; manifest.csv or labels.csv deleted; --no-new-codes runs;
identical rows; a journal that cannot be flushed), checked after every step
against a model of the labels the operator printed:

- every run that exits 0 leaves a directory that `verify DIR` passes, once
  the images it names as belonging to no row are moved away (as it says);
- then every device's image holds the code on its printed label, except a
  device that this run announced (a NEW code or a new setup ID on standard
  error, or new_code in the manifest), whose label the operator reprints
  from labels.csv;
- and labels.csv shows every other device's printed code;
- and the devices the line has flashed at any step, read back (`verify DIR
  --read-back`) whenever the run is certified, are each matched to their
  device while it is one of the run, as its image or an earlier one, and
  pass exactly when they hold their label's code and setup ID.

Usage: test_run_model.py STATICHEX_BINARY [unittest arguments]

The number of sequences is bounded for CI (STATICHEX_MODEL_EXAMPLES, default
40, of at most STATICHEX_MODEL_STEPS steps, default 25: about 8 s) and derandomized, so that a
run is reproducible; STATICHEX_MODEL_RANDOM=1 explores new sequences.
Oracles: Python's csv module and the image's bytes read here.
"""
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

try:
    from hypothesis import HealthCheck, settings, strategies as st
    from hypothesis.stateful import (RuleBasedStateMachine, initialize, rule,
                                     run_state_machine_as_test)
except ImportError:  # python3-hypothesis, in scripts/deps.sh's test group
    RuleBasedStateMachine = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import tool_under_test as tool  # noqa: E402
from batch_run_case import label_code, records  # noqa: E402
from statichex_oracle import field, parse_hex  # noqa: E402
from tool_under_test import read  # noqa: E402

ANNOUNCED = re.compile(r": row \d+(?: \(([^)]*)\))?, [^:]*: .*(NEW setup code|its setup ID changed)")


def image_code(path):
    memory, _ = parse_hex(read(path))
    return int.from_bytes(field(memory, min(memory), 0, 4), "little")


if RuleBasedStateMachine is not None:

    class RunDirectory(RuleBasedStateMachine):
        """One run directory and the operator's printed labels."""

        def __init__(self):
            super().__init__()
            self.dir = tempfile.mkdtemp(prefix="statichex-model-")
            self.out = os.path.join(self.dir, "out")
            self.other = os.path.join(self.dir, "other")  # another run of the same CSV
            self.attic = os.path.join(self.dir, "attic")  # images moved away, old backups
            os.mkdir(self.attic)
            self.csv = os.path.join(self.dir, "devices.csv")
            self.rows = []      # the CSV's rows: dicts of name, setup_id, code
            self.removed = []   # rows left out, to be put back
            self.printed = {}   # device -> the code on its label
            self.asked = set()  # devices someone asked to give a new code
            self.next_name = 0
            self.backups = []   # (file, content) of images as they once were
            self.flashed = {}   # device -> the image it was last flashed with

        def teardown(self):
            shutil.rmtree(self.dir, ignore_errors=True)

        # ---- the devices CSV

        def device(self, row):
            """The operator's name for a device: its name in any case; the
            twins (identical rows without a name) by their order."""
            return row["name"].lower() if row["name"] else row["twin"]

        def write_csv(self):
            twins = 0
            with open(self.csv, "w") as f:
                f.write("name,base,setup_code,setup_id\n")
                for r in self.rows:
                    if not r["name"]:
                        twins += 1
                        r["twin"] = "twin#%d" % twins
                    f.write("%s,30000,%s,%s\n" % (r["name"], r["code"], r["setup_id"]))

        def new_row(self, given):
            self.next_name += 1
            code = "%08d" % (31000000 + self.next_name) if given else ""
            return {"name": "dev%d" % self.next_name, "setup_id": "AB", "code": code}

        @initialize(count=st.integers(2, 5), twins=st.booleans(), given=st.booleans())
        def first_run(self, count, twins, given):
            self.rows = [self.new_row(given and i == 0) for i in range(count)]
            if twins:
                self.rows += [{"name": "", "setup_id": "TW", "code": ""} for _ in range(2)]
            self.write_csv()
            subprocess.run([*tool.TOOL, "batch", self.csv, "-o", self.other, "-q"],
                           capture_output=True, check=True)
            self.batch()

        # ---- runs

        def batch(self, *args, env=None):
            # A hook is read only by the tool's test build (--hooks).
            hooked = env is not None and any(k.startswith("STATICHEX_TEST_") for k in env)
            command = tool.HOOKED_TOOL if hooked else tool.TOOL
            p = subprocess.run([*command, "batch", self.csv, "-o", self.out, "-q", "-j", "2",
                                *args], capture_output=True, text=True, timeout=300, env=env)
            self.after_run(p.returncode, p.stderr)
            return p

        def after_run(self, status, stderr):
            assert status in (0, 1, 2, 130, -signal.SIGKILL), (status, stderr)
            for line in stderr.splitlines():
                # Images of no row: moved away, as verify asks.
                m = re.search(r"statichex: batch: warning: (\S+) belongs to no row", line)
                if m and os.path.exists(m.group(1)):
                    shutil.move(m.group(1), os.path.join(self.attic, os.path.basename(
                        m.group(1)) + ".%d" % len(os.listdir(self.attic))))
            if status != 0:
                return
            v = subprocess.run([*tool.TOOL, "verify", self.out], capture_output=True, text=True,
                               timeout=300)
            assert v.returncode == 0, ("verify after a run that exited 0", v.stdout, stderr)
            announced = set()
            for line in stderr.splitlines():
                m = ANNOUNCED.search(line)
                if m:
                    announced.add(m.group(1))
            manifest = records(os.path.join(self.out, "manifest.csv"))
            labels = {l["row"]: l for l in records(os.path.join(self.out, "labels.csv"))}
            by_row = {str(i + 1): r for i, r in enumerate(self.rows)}
            for m in manifest:
                row = by_row[m["row"]]
                device = self.device(row)
                code = label_code(labels[m["row"]]["setup_code"])
                self.assertEqual(image_code(os.path.join(self.out, m["file"])), code, device)
                if row["code"]:
                    self.assertEqual(code, int(row["code"]), device)
                marked = m["new_code"] == "yes" or (row["name"] and row["name"] in announced)
                if device in self.printed and self.printed[device] != code:
                    # A code changes only when someone asks, and is announced.
                    assert device in self.asked, (
                        "%s: its code changed although nobody asked" % device, stderr)
                    assert marked, ("%s: its image and labels.csv hold another code than its "
                                    "printed label, and the run did not announce it" % device,
                                    stderr)
                if device not in self.printed or marked:
                    self.printed[device] = code  # printed, or reprinted as announced
                    self.asked.discard(device)
            # The line flashes each device it has not flashed yet; a device
            # flashed before keeps its image until flash_device takes it again.
            for device, (_, path, _) in (self.certified() or {}).items():
                self.flashed.setdefault(device, read(path, "rb"))

        @rule()
        def rerun(self):
            self.batch()

        @rule()
        def rerun_no_new_codes(self):
            self.batch("--no-new-codes")

        @rule()
        def rerun_force(self):
            self.batch("--force")

        def ask_new_codes(self):
            self.asked |= {self.device(r) for r in self.rows}

        @rule()
        def new_codes(self):
            self.ask_new_codes()
            self.batch("--new-codes")

        @rule(flag=st.sampled_from(["--force", "--new-codes", ""]),
              delay=st.floats(0, 0.03), how=st.sampled_from([signal.SIGKILL, signal.SIGINT]))
        def stopped_run(self, flag, delay, how):
            if flag == "--new-codes":
                self.ask_new_codes()
            p = subprocess.Popen([*tool.TOOL, "batch", self.csv, "-o", self.out, "-q", "-j", "1",
                                  *([flag] if flag else [])],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(delay)
            p.send_signal(how)
            _, err = p.communicate(timeout=300)
            # Nobody reprints after a run that was stopped.
            if p.returncode == 0:
                self.after_run(0, err)

        @rule()
        def journal_flush_fails(self):
            # The first append of the run is the new codes': its flush
            # fails, so no new code may reach an image or labels.csv.
            if tool.HOOKED_TOOL is None:
                return
            env = dict(os.environ, STATICHEX_TEST_FAIL_WRITES="journal.csv:1")
            self.ask_new_codes()
            p = self.batch("--new-codes", env=env)
            if any(not r["code"] for r in self.rows):  # a code to draw, and to journal first
                assert p.returncode == 2, ("a run whose journal cannot be flushed", p.stderr)

        # ---- what happens to the files

        def images(self):
            return sorted(f for f in os.listdir(self.out) if f.endswith(".hex"))

        @rule(data=st.data())
        def delete_image(self, data):
            if self.images():
                os.remove(os.path.join(self.out, data.draw(st.sampled_from(self.images()))))

        @rule(data=st.data())
        def damage_image(self, data):
            if self.images():
                with open(os.path.join(self.out, data.draw(st.sampled_from(self.images()))),
                          "r+") as f:
                    f.truncate(200)

        @rule(data=st.data())
        def swap_images(self, data):
            files = self.images()
            if len(files) >= 2:
                a, b = data.draw(st.permutations(files))[:2]
                a, b = os.path.join(self.out, a), os.path.join(self.out, b)
                os.rename(a, a + ".swap")
                os.rename(b, a)
                os.rename(a + ".swap", b)

        @rule(data=st.data())
        def image_from_another_run(self, data):
            files = [f for f in self.images() if os.path.exists(os.path.join(self.other, f))]
            if files:
                f = data.draw(st.sampled_from(files))
                shutil.copy(os.path.join(self.other, f), os.path.join(self.out, f))

        @rule(data=st.data())
        def keep_backup(self, data):
            if self.images():
                f = data.draw(st.sampled_from(self.images()))
                self.backups.append((f, read(os.path.join(self.out, f), "rb")))

        @rule(data=st.data())
        def restore_backup(self, data):
            if self.backups:
                f, content = data.draw(st.sampled_from(self.backups))
                path = os.path.join(self.out, f)
                if os.path.exists(path):
                    os.remove(path)
                with open(path, "wb") as out:
                    out.write(content)
                os.chmod(path, 0o600)

        @rule(name=st.sampled_from(["manifest.csv", "labels.csv"]))
        def delete_record(self, name):
            path = os.path.join(self.out, name)
            if os.path.exists(path):
                os.remove(path)

        # ---- devices flashed, and read back at the end of the line

        def certified(self):
            """The run's rows by device, when `verify DIR` passes: (row, file,
            its label's code); None when it does not (nothing to check)."""
            v = subprocess.run([*tool.TOOL, "verify", self.out], capture_output=True, text=True,
                               timeout=300)
            if v.returncode != 0:
                return None
            # labels.csv may be gone after printing: the code then is the
            # journal's, which verify has found the image to hold.
            labels_path = os.path.join(self.out, "labels.csv")
            labels = ({l["row"]: label_code(l["setup_code"]) for l in records(labels_path)}
                      if os.path.exists(labels_path) else None)
            devices, twins = {}, 0
            # The manifest's rows are those of the CSV of its run, which the
            # CSV may no longer be: each named by the manifest, the twins
            # by their order as write_csv numbers them.
            for m in records(os.path.join(self.out, "manifest.csv")):
                if not m["name"]:
                    twins += 1
                device = m["name"].lower() if m["name"] else "twin#%d" % twins
                path = os.path.join(self.out, m["file"])
                devices[device] = (m["row"], path,
                                   labels[m["row"]] if labels is not None else image_code(path))
            return devices

        @rule(data=st.data())
        def flash_device(self, data):
            devices = self.certified()
            if devices:
                device = data.draw(st.sampled_from(sorted(devices)))
                self.flashed[device] = read(devices[device][1], "rb")

        @rule()
        def read_back_line(self):
            """Every device flashed at any step that is still a device of the
            run is matched to it, as its image or an earlier one, and passes
            exactly when it holds its label's code and setup ID."""
            devices = self.certified()
            if not devices or not self.flashed:
                return
            dumps = os.path.join(self.dir, "dumps")
            shutil.rmtree(dumps, ignore_errors=True)
            os.mkdir(dumps, 0o700)
            for device, content in self.flashed.items():
                path = os.path.join(dumps, device + ".hex")
                with open(path, "wb") as f:
                    f.write(content)
                os.chmod(path, 0o600)
            p = subprocess.run([*tool.TOOL, "verify", self.out, "--read-back", dumps],
                               capture_output=True, text=True, timeout=300)
            every_ok = True
            for device, content in self.flashed.items():
                memory, _ = parse_hex(content.decode())
                base_address = min(memory)
                line = next(l for l in p.stdout.splitlines()
                            if l.startswith(os.path.join(dumps, device + ".hex") + ": "))
                now = devices.get(device)
                code = int.from_bytes(field(memory, base_address, 0, 4), "little")
                setup_id = field(memory, base_address, 4, 4)
                ok = now is not None and code == now[2] and setup_id == field(
                    parse_hex(read(now[1]))[0], base_address, 4, 4)
                every_ok = every_ok and ok
                if ok:
                    form = "its image" if read(now[1], "rb") == content else "an earlier image"
                    assert ": ok: row %s " % now[0] in line and form in line, (device, p.stdout)
                elif now is not None:
                    # Every code its label showed is journaled: still its device's.
                    assert ": failed: row %s " % now[0] in line, (device, p.stdout)
                else:
                    assert ": failed: " in line, (device, p.stdout)
            self.assertEqual(p.returncode, 0 if every_ok else 1, p.stdout + p.stderr)

        # ---- what happens to the CSV

        @rule(at=st.integers(0, 10), given=st.booleans())
        def insert_row(self, at, given):
            self.rows.insert(at % (len(self.rows) + 1), self.new_row(given))
            self.write_csv()

        @rule(data=st.data())
        def remove_row(self, data):
            named = [r for r in self.rows if r["name"]]
            if len(named) > 1:
                r = data.draw(st.sampled_from(named))
                self.rows.remove(r)
                self.removed.append(r)
                self.write_csv()

        @rule(data=st.data(), at=st.integers(0, 10))
        def put_back_row(self, data, at):
            if self.removed:
                r = data.draw(st.sampled_from(self.removed))
                self.removed.remove(r)
                self.rows.insert(at % (len(self.rows) + 1), r)
                self.write_csv()

        @rule(seed=st.integers(0, 2**32))
        def reorder_rows(self, seed):
            # The twins keep their order among themselves: nothing else
            # tells them apart.
            named = [r for r in self.rows if r["name"]]
            random.Random(seed).shuffle(named)
            it = iter(named)
            self.rows = [next(it) if r["name"] else r for r in self.rows]
            self.write_csv()

        @rule(data=st.data(), setup_id=st.sampled_from(["AB", "CD", "-AB", "=1"]))
        def edit_setup_id(self, data, setup_id):
            named = [r for r in self.rows if r["name"]]
            if named:
                data.draw(st.sampled_from(named))["setup_id"] = setup_id
                self.write_csv()

        @rule(data=st.data())
        def change_name_case(self, data):
            named = [r for r in self.rows if r["name"]]
            if named:
                r = data.draw(st.sampled_from(named))
                r["name"] = r["name"].swapcase()
                self.write_csv()

        @rule(data=st.data())
        def change_given_code(self, data):
            named = [r for r in self.rows if r["name"]]
            if named:
                self.next_name += 1
                r = data.draw(st.sampled_from(named))
                r["code"] = "%08d" % (32000000 + self.next_name)
                self.asked.add(self.device(r))
                self.write_csv()

        assertEqual = unittest.TestCase().assertEqual


def model_settings():
    return settings(max_examples=int(os.environ.get("STATICHEX_MODEL_EXAMPLES", "40")),
                    stateful_step_count=int(os.environ.get("STATICHEX_MODEL_STEPS", "25")),
                    derandomize=os.environ.get("STATICHEX_MODEL_RANDOM") != "1",
                    database=None, deadline=None,
                    suppress_health_check=list(HealthCheck))


class RunModelTest(unittest.TestCase):
    @unittest.skipIf(RuleBasedStateMachine is None, "python3-hypothesis is not installed")
    def test_printed_labels_stay_true(self):
        run_state_machine_as_test(RunDirectory, settings=model_settings())


if __name__ == "__main__":
    tool.take_tool_arguments(sys.argv)
    unittest.main()
