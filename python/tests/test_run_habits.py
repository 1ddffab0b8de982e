# SPDX-License-Identifier: MIT
"""run_batch and verify_run as Python code expects them: messages to the
caller, warnings after the records, a progress callback, every exception
from a signal handler with its summary, a wait for the turn that Ctrl-C
ends, clean interpreter exits and forks while a run works."""
import contextlib
import csv
import glob
import io
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import statichex

DEVICES = """name,base,setup_id,setup_code,uuid
kitchen,00030000,7QXV,11111111,
hall,00030000,7QXW,,6F2C1D8A-3B4E-4C5D-9E8F-0A1B2C3D4E5F
porch,0x1000,AB,271-82-818,
"""


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return str(path)


def many(tmp_path, n, name="many.csv"):
    rows = "".join(f"d{i},00030000,{i % 10000:04d}\n" for i in range(n))
    return write(tmp_path / name, "name,base,setup_id\n" + rows)


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def records_are_true(out, summary):
    """The manifest says what is on disk: one image per written row, no
    temporary file left, the counts those of the summary."""
    manifest = read_csv(os.path.join(out, "manifest.csv"))
    written = {r["file"] for r in manifest if r["status"] == "written"}
    kept = {r["file"] for r in manifest if r["status"] == "kept"}
    on_disk = {os.path.basename(p) for p in glob.glob(os.path.join(out, "*.hex"))}
    assert written | kept <= on_disk and not written & kept
    assert not glob.glob(os.path.join(out, ".statichex-tmp-*"))
    assert (len(written), len(kept)) == (summary.written, summary.kept)
    assert sum(r["status"] == "not-run" for r in manifest) == summary.not_run
    assert [r.status for r in summary.results] == [r["status"] for r in manifest]


def child(script, *args, timeout=120):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-X", "dev", "-W", "ignore", "-c",
                           textwrap.dedent(script), *args],
                          env=env, capture_output=True, text=True, timeout=timeout)


def test_messages_go_to_the_caller_not_to_descriptor_2(tmp_path):
    devices = write(tmp_path / "devices.csv", DEVICES + "cellar,0x1000,TOOLONG,,\n")
    script = """
        import sys, statichex
        s = statichex.run_batch(sys.argv[1], sys.argv[2], keep_going=True)
        print(len(s.messages), s.exit_code)
        try:
            statichex.run_batch(sys.argv[1], sys.argv[2] + "-2")
        except statichex.RunError as e:
            print(len(e.messages))
        print(statichex.verify_run(sys.argv[2]).ok)
    """
    done = child(script, devices, str(tmp_path / "out"))
    assert done.returncode == 0 and done.stderr == ""
    counted, exit_code, refused, ok = done.stdout.split()
    assert int(counted) >= 3 and exit_code == "2" and int(refused) >= 1 and ok == "False"


def test_echo_writes_the_messages_to_sys_stderr(tmp_path):
    devices = write(tmp_path / "devices.csv", DEVICES)
    shown = io.StringIO()
    with contextlib.redirect_stderr(shown), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s = statichex.run_batch(devices, tmp_path / "out", echo=True)
    lines = shown.getvalue().splitlines()
    assert lines == ["statichex: " + m for m in s.messages] and len(lines) == 2
    assert "11111111" not in shown.getvalue()


def test_warnings_come_after_the_records(tmp_path):
    devices = write(tmp_path / "devices.csv", DEVICES)
    out = str(tmp_path / "out")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s = statichex.run_batch(devices, out)
    kinds = [w.category for w in caught]
    assert kinds == [statichex.GuessableCodeWarning, statichex.UnstoredUUIDWarning]
    assert [str(w.message) for w in caught] == list(s.messages)
    # Warnings made errors: the run is whole, its records written (a run
    # long enough that a warning raised while it works would stop it).
    longer = write(tmp_path / "longer.csv", DEVICES + "".join(
        f"d{i},00030000,{i:04d},,\n" for i in range(1000)))
    again = str(tmp_path / "again")
    with warnings.catch_warnings():
        warnings.simplefilter("error", statichex.StatichexWarning)
        with pytest.raises(statichex.GuessableCodeWarning):
            statichex.run_batch(longer, again, jobs=1)
    statuses = [r["status"] for r in read_csv(os.path.join(again, "manifest.csv"))]
    assert statuses == ["written"] * 1003
    assert len(read_csv(os.path.join(again, "labels.csv"))) == 1003


def test_separator_dry_run_results_and_counts(tmp_path):
    semicolons = write(tmp_path / "semi.csv", DEVICES.replace(",", ";"))
    with pytest.raises(statichex.RunError, match="separated by ';'"):
        statichex.run_batch(semicolons, tmp_path / "comma")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        dry = statichex.run_batch(semicolons, separator=";", dry_run=True)
        assert (dry.dry_run, dry.rows, dry.failed, dry.exit_code, dry.manifest) == (True, 3, 0, 0,
                                                                                   None)
        bad = write(tmp_path / "bad.csv", DEVICES + "cellar,0x1000,TOOLONG,,\n")
        dry_bad = statichex.run_batch(bad, tmp_path / "never", dry_run=True)
        assert (dry_bad.rows, dry_bad.failed, dry_bad.exit_code) == (4, 1, 2)
        assert not (tmp_path / "never").exists()
        s = statichex.run_batch(semicolons, tmp_path / "out", separator=";")
        assert [(r.row, r.name, r.status) for r in s.results] == [
            (1, "kitchen", "written"), (2, "hall", "written"), (3, "porch", "written")]
        report = statichex.verify_run(tmp_path / "out", csv=semicolons, separator=";")
        assert report.ok and (report.checked, report.failing) == (3, 0)
        tabs = write(tmp_path / "tabs.csv", DEVICES.replace(",", "\t"))
        assert statichex.run_batch(tabs, tmp_path / "tabs", separator="tab").ok
        assert hash(report) == hash(statichex.verify_run(tmp_path / "out", csv=semicolons,
                                                         separator=";"))
        hash(s)
    with pytest.raises(ValueError, match="separator"):
        statichex.run_batch(semicolons, tmp_path / "x", separator="ab")


def test_progress_is_called_on_the_calling_thread(tmp_path):
    devices = many(tmp_path, 400)
    seen = []
    threads = set()
    nested = []

    def progress(p):
        threads.add(threading.get_ident())
        seen.append(p)
        if len(seen) == 1:  # a run inside the run would wait for itself
            with pytest.raises(statichex.RunError, match="inside another run") as refused:
                statichex.run_batch(devices, dry_run=True)
            nested.append(refused.value.exit_code)

    s = statichex.run_batch(devices, tmp_path / "out", jobs=2, progress=progress)
    assert threads == {threading.get_ident()}
    assert seen[-1] == statichex.RunProgress(rows=400, done=400, images=400, failed=0)
    assert all(a.done <= b.done for a, b in zip(seen, seen[1:])) and len(set(seen)) == len(seen)
    assert s.ok and nested == [2]


class Stop(Exception):
    pass


def test_an_exception_in_progress_stops_the_run_with_its_summary(tmp_path):
    devices = many(tmp_path, 3000)
    out = str(tmp_path / "out")

    def progress(p):
        if p.images >= 20:
            raise Stop("enough")

    with pytest.raises(Stop) as stopped:
        statichex.run_batch(devices, out, jobs=1, progress=progress)
    s = statichex.summary_of(stopped.value)
    assert s is not None and s.interrupted and s.exit_code == 130
    assert 20 <= s.written < 3000 and s.manifest is not None
    records_are_true(out, s)
    assert statichex.summary_of(Stop()) is None


@pytest.fixture
def python_takes_sigint():
    """Python's own SIGINT handler for the test, whatever the suite started
    with: a shell starts a background job (`scripts/test.sh &`) with SIGINT
    ignored, and Python then installs none, so that the interrupt these tests
    send would be lost."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_any_exception_from_a_signal_handler_carries_the_summary(tmp_path, python_takes_sigint):
    devices = many(tmp_path, 3000)
    out = str(tmp_path / "out")

    def terminate(number, frame):
        raise Stop("SIGTERM")

    # The signal is sent once the run has written an image, however slowly a
    # loaded machine starts it, from another thread, so that it arrives while
    # the run works rather than inside the callback.
    def signal_once_an_image_is_done(number):
        started = threading.Event()

        def progress(p):
            if p.images > 0:
                started.set()

        def send():
            started.wait(60)
            os.kill(os.getpid(), number)

        return progress, threading.Thread(target=send)

    previous = signal.signal(signal.SIGTERM, terminate)
    progress, sender = signal_once_an_image_is_done(signal.SIGTERM)
    try:
        sender.start()
        with pytest.raises(Stop) as stopped:
            statichex.run_batch(devices, out, jobs=1, progress=progress)
    finally:
        sender.join()
        signal.signal(signal.SIGTERM, previous)
    s = statichex.summary_of(stopped.value)
    assert s is not None and s.interrupted and 0 < s.written < 3000
    records_are_true(out, s)

    # Ctrl-C: RunInterrupted, a KeyboardInterrupt whose summary mypy knows.
    # The resumed run gets 3,000 more rows than the first: however late the
    # first stop came, it still has images to write when this one arrives.
    more = many(tmp_path, 6000, name="more.csv")
    progress, sender = signal_once_an_image_is_done(signal.SIGINT)
    sender.start()
    with pytest.raises(statichex.RunInterrupted) as interrupted:
        statichex.run_batch(more, out, jobs=1, progress=progress)
    sender.join()
    assert isinstance(interrupted.value, KeyboardInterrupt)
    assert interrupted.value.summary is statichex.summary_of(interrupted.value)
    assert 0 < interrupted.value.summary.kept <= s.written
    records_are_true(out, interrupted.value.summary)


def test_ctrl_c_ends_the_wait_for_the_turn_and_writes_nothing(tmp_path, python_takes_sigint):
    long_run = many(tmp_path, 4000)
    ended = []
    other = threading.Thread(target=lambda: ended.append(
        statichex.run_batch(long_run, tmp_path / "long", jobs=1)))
    other.start()
    # The other run has the turn once it writes images (its directory alone
    # comes before the turn is taken).
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not glob.glob(str(tmp_path / "long" / "*.hex")):
        time.sleep(0.01)
    small = write(tmp_path / "small.csv", "base,setup_id\n00030000,7QXV\n")
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(statichex.RunInterrupted) as interrupted:
        statichex.run_batch(small, tmp_path / "waiting")
    waited = time.monotonic() - start
    timer.join()
    assert other.is_alive(), "the other run ended first: the test proves nothing"
    other.join()
    assert waited < 2 and not (tmp_path / "waiting").exists()
    s = interrupted.value.summary
    assert (s.rows, s.written, s.manifest, s.exit_code) == (0, 0, None, 130)
    assert ended[0].ok and ended[0].written == 4000


@pytest.mark.parametrize("call", ["run_batch", "verify_run"])
def test_the_interpreter_exits_cleanly_with_a_daemon_thread_in_a_run(tmp_path, call):
    devices = many(tmp_path, 4000)
    out = str(tmp_path / "out")
    if call == "verify_run":
        statichex.run_batch(devices, out)
    script = f"""
        import os, resource, sys, threading, time, statichex
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        started = threading.Event()
        def work():
            started.set()
            statichex.{call}(sys.argv[1], sys.argv[2], jobs=1)
        threading.Thread(target=work, daemon=True).start()
        started.wait()
        time.sleep(0.5)
        print("exiting")
    """
    args = (out, devices) if call == "verify_run" else (devices, out)
    done = child(script, *args)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")
    manifest = read_csv(os.path.join(out, "manifest.csv"))
    if call == "run_batch":
        written = sum(r["status"] == "written" for r in manifest)
        assert 0 < written < 4000
        on_disk = glob.glob(os.path.join(out, "*.hex"))
        assert len(on_disk) == written and not glob.glob(os.path.join(out, ".statichex-tmp-*"))
        assert sum(r["status"] == "not-run" for r in manifest) == 4000 - written


def test_a_fork_during_a_run_leaves_the_child_free_to_run(tmp_path):
    devices = many(tmp_path, 3000)
    small = write(tmp_path / "small.csv", "base,setup_id\n00030000,7QXV\n")
    results = []
    other = threading.Thread(target=lambda: results.append(
        statichex.run_batch(devices, tmp_path / "long", jobs=1)))
    other.start()
    while not (tmp_path / "long").exists():
        time.sleep(0.01)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
    if pid == 0:
        status = 1
        try:
            s = statichex.run_batch(small, tmp_path / "child")
            status = 0 if s.ok and statichex.verify_run(tmp_path / "child").ok else 1
        finally:
            os._exit(status)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        time.sleep(0.05)
    else:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        pytest.fail("the child's run hung")
    assert os.waitstatus_to_exitcode(status) == 0
    other.join()
    assert results[0].ok


def test_the_runs_announcements_reach_the_summary(tmp_path, capfd):
    devices = write(tmp_path / "devices.csv", "name,base,setup_id\nkitchen,00030000,7QXV\n"
                    "hall,00030000,7QXW\n")
    out = str(tmp_path / "out")
    first = statichex.run_batch(devices, out)
    hall = next(r for r in first.results if r.name == "hall")
    os.remove(os.path.join(out, hall.file))
    again = statichex.run_batch(devices, out, new_codes=True)
    renewed = [r.file for r in again.results if r.new_code]
    assert hall.file in renewed and again.new_codes == len(renewed)
    announced = [m for m in again.messages if "NEW setup code" in m]
    assert len(announced) == len(renewed)
    assert all(any(f in m for m in announced) for f in renewed)
    assert capfd.readouterr() == ("", "")  # nothing on descriptors 1 and 2
    with pytest.raises(TypeError, match="'new_codes' must be bool"):
        statichex.run_batch(devices, out, new_codes="yes")


def test_runs_stopped_at_random_moments_keep_true_records(tmp_path):
    # A seeded sequence of runs into one directory, each stopped by its
    # progress callback after a random number of images, or let finish, or
    # preceded by a lost image: after every step the records say what is on
    # disk and every label's image pairs with it; at the end the run checks.
    import random
    rng = random.Random(32)
    devices = many(tmp_path, 800)
    out = str(tmp_path / "out")
    interrupted = 0
    for step in range(8):
        action = rng.choice(["stop", "stop", "finish", "lose"])
        if action == "lose" and os.path.exists(os.path.join(out, "manifest.csv")):
            files = glob.glob(os.path.join(out, "*.hex"))
            if files:
                os.remove(rng.choice(files))
        limit = rng.randrange(1, 100)  # well before the end: a stop stops

        def progress(p, limit=limit, action=action):
            if action == "stop" and p.images >= limit:
                raise Stop(step)

        try:
            s = statichex.run_batch(devices, out, jobs=1 if action == "stop" else 4,
                                    progress=progress)
        except Stop as stopped:
            s = statichex.summary_of(stopped)
            # Raised at the last call, after the run had ended: a whole run.
            assert s is not None and (s.interrupted or s.ok)
            interrupted += s.interrupted
        records_are_true(out, s)
        labels = {r["row"]: r["setup_code"] for r in read_csv(os.path.join(out, "labels.csv"))}
        for row in rng.sample([r for r in s.results if r.status in ("written", "kept")],
                              min(3, s.written + s.kept)):
            with open(os.path.join(out, row.file), encoding="ascii") as f:
                assert statichex.read_image(f.read()).check(labels[str(row.row)])
    assert interrupted >= 2  # the sequence stops runs, not only finishes them
    final = statichex.run_batch(devices, out, jobs=4)
    assert final.ok and statichex.verify_run(out, csv=devices, jobs=4).ok
