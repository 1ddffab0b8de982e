# SPDX-License-Identifier: MIT
"""run_batch and verify_run: the tool's production run and its check,
in-process."""
import csv
import dataclasses
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

# The one oracle of the Python tests, tests/support/statichex_oracle.py.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "support"))
import statichex_oracle as oracle  # noqa: E402
import statichex  # noqa: E402

DEVICES = """name,base,setup_id,setup_code,payload
kitchen,00030000,7QXV,31415926,QUJD
hall,00030000,7QXW,,
porch,0x1000,AB,271-82-818,
"""


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return str(path)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.fixture
def run(tmp_path):
    devices = write(tmp_path / "devices.csv", DEVICES)
    out = tmp_path / "images"
    return devices, str(out), statichex.run_batch(devices, str(out), jobs=2, quiet=True)


def test_run_batch_writes_images_records_and_summary(run):
    devices, out, s = run
    assert (s.rows, s.written, s.kept, s.failed, s.not_run, s.exit_code) == (3, 3, 0, 0, 0, 0)
    assert s.ok and not s.interrupted
    assert s.manifest == out + "/manifest.csv" and s.labels == out + "/labels.csv"
    assert os.stat(out).st_mode & 0o077 == 0
    labels = {r["row"]: r["setup_code"] for r in read_csv(s.labels)}
    assert labels["1"] == "314-15-926" and labels["3"] == "271-82-818"
    for row in read_csv(s.manifest):
        with open(os.path.join(out, row["file"]), "rb") as f:
            text = f.read()
        assert hashlib.sha256(text).hexdigest() == row["sha256"]
        base = 0x1000 if row["row"] == "3" else 0x30000
        f = oracle.fields(text.decode(), base)
        code = int(labels[row["row"]].replace("-", ""))
        assert f["setup_code"] == code and f["verifier"] == oracle.verifier(f["salt"], code)

    again = statichex.run_batch(devices, out, quiet=True)
    assert (again.written, again.kept, again.exit_code) == (0, 3, 0)


def test_verify_run_passes_a_run_and_names_a_damaged_image(run):
    devices, out, s = run
    report = statichex.verify_run(out, csv=devices)
    assert report.ok and report.problems == () and "3 images checked" in report.summary
    assert (report.checked, report.failing) == (3, 0)
    image = os.path.join(out, read_csv(s.manifest)[1]["file"])
    with open(image, "r+b") as f:
        f.seek(100)
        digit = f.read(1)
        f.seek(100)
        f.write(b"0" if digit != b"0" else b"1")
    report = statichex.verify_run(out)
    assert not report.ok and (report.checked, report.failing) == (3, 1)
    assert len(report.problems) >= 1 and all(p.startswith(image + ": ") for p in report.problems)


def test_a_device_keeps_its_code_unless_new_codes(run):
    devices, out, s = run
    printed = {r["name"]: r["setup_code"] for r in read_csv(s.labels)}
    hall = next(r for r in read_csv(s.manifest) if r["name"] == "hall")  # its code was drawn
    os.remove(os.path.join(out, hall["file"]))
    # A lost image is made again with the code its label shows; so is
    # every image with force.
    for options in ({"no_new_codes": True}, {"force": True}):
        again = statichex.run_batch(devices, out, quiet=True, **options)
        assert (again.new_codes, again.exit_code) == (0, 0)
        assert {r["name"]: r["setup_code"] for r in read_csv(again.labels)} == printed
    assert again.written == 3 and statichex.verify_run(out).ok
    renewed = statichex.run_batch(devices, out, quiet=True, new_codes=True)
    assert (renewed.new_codes, renewed.exit_code) == (1, 0)  # the CSV gives the others
    now = {r["name"]: r["setup_code"] for r in read_csv(renewed.labels)}
    assert [n for n in now if now[n] != printed[n]] == ["hall"]


def test_the_summary_has_the_fields_of_batch_json(tmp_path):
    tool = os.environ.get("STATICHEX_TOOL")
    if not tool:
        pytest.skip("STATICHEX_TOOL names no statichex binary")
    devices = write(tmp_path / "devices.csv", DEVICES)
    shown = json.loads(subprocess.run(
        [tool, "batch", devices, "-o", str(tmp_path / "tool"), "-q", "--json"],
        check=True, capture_output=True, text=True).stdout)
    s = statichex.run_batch(devices, str(tmp_path / "module"), quiet=True)
    fields = {f.name for f in dataclasses.fields(s)} - {"exit_code", "messages", "results",
                                                        "dry_run"}
    assert fields == set(shown)
    for name in ("rows", "written", "kept", "failed", "not_run", "stale", "interrupted"):
        assert getattr(s, name) == shown[name], name


def test_a_run_that_cannot_start_raises_run_error(tmp_path):
    bad = write(tmp_path / "bad.csv", "base,setup_id\nxyz,7QXV\n00030000,7QXW\n")
    with pytest.raises(statichex.RunError) as refused:
        statichex.run_batch(bad, str(tmp_path / "out"), quiet=True)
    assert refused.value.exit_code == 2
    assert any("bad.csv:2" in m for m in refused.value.messages)
    assert not os.path.exists(tmp_path / "out")
    skipped = statichex.run_batch(bad, str(tmp_path / "out"), quiet=True, keep_going=True)
    assert (skipped.written, skipped.failed, skipped.exit_code) == (1, 1, 2)
    with pytest.raises(statichex.RunError):
        statichex.verify_run(str(tmp_path / "nothing"))
    with pytest.raises(TypeError):
        statichex.run_batch(bad, str(tmp_path / "out"), keep_goin=True)


def _firmware(path, first):
    """32 bytes of firmware at 0x0100 (Intel HEX, one 16-bit segment)."""
    def record(address, data):
        raw = bytes([len(data), address >> 8, address & 0xFF, 0]) + data
        return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"
    path.write_text(record(0x100, bytes(range(first, first + 16))) +
                    record(0x110, bytes(range(first + 16, first + 32))) + ":00000001FF\n")
    return str(path)


def test_run_batch_merged_with_a_firmware(tmp_path):
    devices = write(tmp_path / "devices.csv", DEVICES)
    out = str(tmp_path / "images")
    app = _firmware(tmp_path / "app.hex", 0)
    s = statichex.run_batch(devices, out, firmware=app, format="bin", page_size=256)
    assert (s.written, s.exit_code) == (3, 0)
    labels = {r["row"]: r["setup_code"] for r in read_csv(s.labels)}
    rows = read_csv(s.manifest)
    for row in rows:
        assert row["file"].endswith(".bin") and row["format"] == "bin"
        with open(os.path.join(out, row["file"]), "rb") as f:
            data = f.read()
        assert data[:32] == bytes(range(32)) and row["low"] == "0x00000100"
        base = 0x1000 if row["row"] == "3" else 0x30000
        image = statichex.read_back(data, base, dump_start=0x100)
        assert image.check(labels[row["row"]])
    assert statichex.verify_run(out).ok
    # Another firmware: every file made again with its label's code.
    again = statichex.run_batch(devices, out, firmware=_firmware(tmp_path / "app2.hex", 100),
                                format="bin")
    assert (again.written, again.remade, again.exit_code) == (3, 3, 0)
    assert {r["row"]: r["setup_code"] for r in read_csv(again.labels)} == labels
    assert statichex.verify_run(out).ok
    # A firmware under a row's base refuses the run before anything is written.
    low = tmp_path / "low.hex"
    low.write_text(":020000040000FA\n:0110000000EF\n:00000001FF\n")
    with pytest.raises(statichex.RunError) as refused:
        statichex.run_batch(devices, str(tmp_path / "other"), firmware=str(low))
    assert any("overlaps the firmware's data at 0x00001000-0x00001000" in m
               for m in refused.value.messages)
    assert not os.path.exists(tmp_path / "other")


@pytest.mark.parametrize("lost", ["manifest.csv", "labels.csv"])
def test_a_record_not_written_has_no_path(tmp_path, lost):
    # The tool's file layer fails the second write of the record, the one
    # at the run's end; the hook is read once per process: a child runs it,
    # with the module's test build (the shipped one has no hooks).
    hooked = os.environ.get("STATICHEX_PYTHON_HOOKED")
    if not hooked:
        pytest.skip("needs the module's test build (STATICHEX_PYTHON_HOOKED)")
    devices = write(tmp_path / "devices.csv", DEVICES)
    script = ("import json, sys, statichex\n"
              "s = statichex.run_batch(sys.argv[1], sys.argv[2], quiet=True)\n"
              "print(json.dumps([s.manifest, s.labels, s.exit_code]))\n")
    env = dict(os.environ, STATICHEX_TEST_FAIL_WRITES=lost + ":2",
               PYTHONPATH=os.pathsep.join([hooked, *sys.path]))
    # Run from tmp_path: the working directory comes first on the child's
    # path, and the build's python/ holds the shipped module.
    child = subprocess.run([sys.executable, "-c", script, devices, str(tmp_path / "out")],
                           env=env, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert child.returncode == 0, child.stderr
    paths = {name: str(tmp_path / "out" / name) for name in ("manifest.csv", "labels.csv")}
    paths[lost] = None
    assert json.loads(child.stdout) == [paths["manifest.csv"], paths["labels.csv"], 2]


def test_ignored_columns(tmp_path):
    extra = write(tmp_path / "extra.csv", "base,setup_id,serial\n00030000,7QXV,S-1\n")
    with pytest.raises(statichex.RunError, match='unknown column "serial"'):
        statichex.run_batch(extra, str(tmp_path / "out"), quiet=True)
    s = statichex.run_batch(extra, str(tmp_path / "out"), quiet=True, ignore_columns="serial")
    assert s.ok and s.written == 1
    assert statichex.verify_run(str(tmp_path / "out"), csv=extra, ignore_columns=["serial"]).ok


@pytest.fixture
def python_takes_sigint():
    """Python's own SIGINT handler for the test, whatever the suite started
    with: a shell starts a background job (`scripts/test.sh &`) with SIGINT
    ignored, and Python then installs none, so that an interrupt arriving
    between the module's calls would be lost."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_keyboard_interrupt_stops_the_run_with_true_records(tmp_path, python_takes_sigint):
    rows = "".join(f"d{i},00030000,{i:04d}\n" for i in range(3000))
    devices = write(tmp_path / "many.csv", "name,base,setup_id\n" + rows)
    out = str(tmp_path / "images")
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt) as interrupted:
        statichex.run_batch(devices, out, jobs=1, quiet=True)
    timer.join()
    s = interrupted.value.summary
    assert s.interrupted and s.exit_code == 130 and s.manifest is not None
    assert 0 < s.written < 3000 and s.not_run == 3000 - s.written
    manifest = read_csv(s.manifest)
    written = [r for r in manifest if r["status"] == "written"]
    assert len(written) == s.written
    assert {r["status"] for r in manifest} == {"written", "not-run"}
    for row in written[:5] + written[-5:]:
        with open(os.path.join(out, row["file"]), "rb") as f:
            assert hashlib.sha256(f.read()).hexdigest() == row["sha256"]
    assert len(read_csv(s.labels)) == s.written
    unfinished = statichex.verify_run(out)
    assert not unfinished.ok and any("not run" in p for p in unfinished.problems)
    # The interrupt was this run's: the next one starts afresh and finishes.
    resumed = statichex.run_batch(devices, out, quiet=True)
    assert (resumed.kept, resumed.written, resumed.exit_code) == (s.written, 3000 - s.written, 0)

    # A check of the run stops at an interrupt too, long before its end.
    start = time.monotonic()
    assert statichex.verify_run(out, jobs=2).ok
    whole = time.monotonic() - start
    timer = threading.Timer(whole / 10, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        statichex.verify_run(out, jobs=2)
    timer.join()
    assert time.monotonic() - start < whole / 2


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="prctl and /proc")
def test_protect_process_turns_core_dumps_off(tmp_path):
    # In a child: the interpreter's own settings before, the tool's after.
    script = ("import ctypes, resource, statichex\n"
              "libc = ctypes.CDLL(None)\n"
              "PR_GET_DUMPABLE = 3\n"
              "resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,) * 2)\n"
              "before = (libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), resource.getrlimit(resource.RLIMIT_CORE))\n"
              "statichex.protect_process()\n"
              "after = (libc.prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), resource.getrlimit(resource.RLIMIT_CORE))\n"
              "print(before[0], before[1][0] == resource.RLIM_INFINITY, after[0], after[1])\n")
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60, cwd=tmp_path,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["1", "True", "0", "(0,", "0)"]


def test_verify_run_takes_the_owner_to_expect_or_none(run):
    """owner= and no_owner_check= as verify's --owner and --no-owner-check:
    the run's own account by name or number passes and is named, another
    account fails the run, and a copy without owners is verified only with
    the checks it leaves out said."""
    import pwd
    devices, out, _ = run
    me = pwd.getpwuid(os.getuid())
    for owner in (me.pw_name, os.getuid(), str(os.getuid())):
        report = statichex.verify_run(out, csv=devices, owner=owner)
        assert report.ok and report.summary.endswith("owner " + me.pw_name), owner
    other = 65534 if os.getuid() != 65534 else 0
    report = statichex.verify_run(out, owner=other)
    assert not report.ok and report.problems
    report = statichex.verify_run(out, no_owner_check=True)
    assert report.ok and "NOT checked (--no-owner-check)" in report.summary
    for value, error in ((True, TypeError), ("", ValueError), ("a\0b", ValueError), (-1, ValueError),
                         (1.5, TypeError)):
        with pytest.raises(error, match="'owner'"):
            statichex.verify_run(out, owner=value)
    with pytest.raises(TypeError, match="'no_owner_check'"):
        statichex.verify_run(out, no_owner_check=1)


def test_verify_run_matches_dumps_to_their_devices(run, tmp_path):
    devices, out, s = run
    manifest = {r["name"]: r for r in read_csv(s.manifest)}

    def image_of(name):
        with open(os.path.join(out, manifest[name]["file"]), encoding="ascii") as f:
            return f.read()

    def as_bin(text, base):
        """The flash from base as a programmer reads it: unwritten bytes 0xFF."""
        memory = oracle.memory(text)
        return bytes(memory.get(base + i, 0xFF) for i in range(max(memory) + 1 - base))

    dumps = tmp_path / "dumps"
    dumps.mkdir(mode=0o700)

    def dump(name, content):
        path = dumps / name
        path.write_bytes(content)
        path.chmod(0o600)

    # The porch's image made again (a new salt, its label's code): its
    # device still holds the earlier one.
    dump("porch.hex", image_of("porch").encode())
    os.remove(os.path.join(out, manifest["porch"]["file"]))
    assert statichex.run_batch(devices, out, quiet=True).written == 1
    dump("kitchen.bin", as_bin(image_of("kitchen"), 0x30000))
    dump("hall.hex", image_of("hall").encode())
    report = statichex.verify_run(out, read_back=dumps)
    assert report.ok and report.problems == (), report
    assert [(d.dump, d.row, d.name, d.earlier, d.code_is_label, d.ok) for d in report.dumps] == [
        ("hall.hex", 2, "hall", False, True, True), ("kitchen.bin", 1, "kitchen", False, True, True),
        ("porch.hex", 3, "porch", True, True, True)]
    assert report.dumps[0].checked == ("layout", "verifier", "exchanges (both proofs)",
                                       "the image's fields", "code on the label")
    assert (report.checked, report.failing) == (3, 0)
    assert "3 matched to 3 of the 3 devices" in report.summary

    # The hall read twice, and the kitchen's dump with one verifier byte
    # changed (0x110 + 5 from the base: the bin dump starts at it).
    dump("hall-again.hex", image_of("hall").encode())
    damaged = bytearray(as_bin(image_of("kitchen"), 0x30000))
    damaged[0x110 + 5] ^= 0xFF
    dump("kitchen.bin", bytes(damaged))
    report = statichex.verify_run(out, read_back=str(dumps), jobs=2)
    assert not report.ok and report.failing == 3
    failing = {d.dump: d for d in report.dumps if not d.ok}
    assert set(failing) == {"hall.hex", "hall-again.hex", "kitchen.bin"}
    assert "its verifier is not g^x mod N" in failing["kitchen.bin"].problems[0]
    assert failing["kitchen.bin"].checked == ("layout", "the image's fields", "code on the label")
    assert "one device read twice" in failing["hall.hex"].problems[0]
    assert report.problems == tuple(p for d in report.dumps for p in d.problems)


@pytest.mark.parametrize("arguments, error, message", [
    ({"csv": "devices.csv"}, ValueError, "check a run's images, not dumps"),
    ({"erased": 256}, ValueError, "'erased' must be one byte"),
    ({"dump_start": -1}, ValueError, "'dump_start' must be an address"),
    ({"dump_format": 1}, TypeError, "'dump_format' must be str or None"),
    ({"dump_format": "srec"}, ValueError, "dump_format is 'hex', 'bin' or None"),
    ({"dump_format": "hex", "dump_start": 0}, ValueError, "applies to a bin dump only"),
])
def test_verify_run_read_back_arguments(run, tmp_path, arguments, error, message):
    _, out, _ = run
    (tmp_path / "dumps").mkdir(mode=0o700)
    with pytest.raises(error, match=message):
        statichex.verify_run(out, read_back=tmp_path / "dumps", **arguments)
    with pytest.raises(ValueError, match="apply with read_back only"):
        statichex.verify_run(out, erased=0)
