# SPDX-License-Identifier: MIT
"""The statichex program that the end-to-end test scripts run, and the
scratch directory each test case works in.

A script calls take_tool_arguments(sys.argv) before unittest.main(); the
options it takes from the front of the arguments:

  [--run-with WORD]... [--wine] [--hooks BINARY] STATICHEX_BINARY

--run-with words go before the binary on every command line (a Windows build
runs as `wine-run.sh wine64 PREFIX statichex.exe`); --wine says that the
tool is a Windows program under Wine, which gives a file's Unix group the
owner's rights less the umask whatever its DACL holds, so that only the
owner's and the others' mode bits tell what the tool set; --hooks names the
test build of the tool (statichex-test-hooks), which alone reads the
STATICHEX_TEST_ variables.

The settings are this module's attributes, read when a test runs: import
the module (`import tool_under_test as tool`) and use tool.TOOL, not
`from tool_under_test import TOOL`, which would keep the value of before
take_tool_arguments.
"""
import atexit
import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from statichex_oracle import password

TOOL = None  # the command line that runs the tool
WINE = False
HOOKED_TOOL = None  # the command line of its test build, or None


def take_tool_arguments(argv):
    """Sets TOOL, HOOKED_TOOL and WINE from the options and the binary at the
    start of argv[1:], and removes them there."""
    global TOOL, WINE, HOOKED_TOOL
    TOOL = []
    hooked = None
    while argv[1] in ("--run-with", "--wine", "--hooks"):
        option = argv.pop(1)
        if option == "--wine":
            WINE = True
        elif option == "--hooks":
            hooked = os.path.abspath(argv.pop(1))
        else:
            TOOL.append(argv.pop(1))
    HOOKED_TOOL = [*TOOL, hooked] if hooked else None
    TOOL.append(os.path.abspath(argv.pop(1)))
    if WINE:
        _scratch_that_wine_trusts()


def _open_to_others(path):
    """Whether path or a directory above it lets every account write: Windows
    has no sticky bit, so Wine shows such a directory (/tmp, mode 1777) as one
    whose entries any account may remove, and the tool rightly refuses a run
    below it."""
    path = os.path.realpath(path)
    while True:
        if os.stat(path).st_mode & stat.S_IWOTH:
            return True
        parent = os.path.dirname(path)
        if parent == path:
            return False
        path = parent


def _scratch_that_wine_trusts():
    """Under Wine the scratch directories go where no other account can
    write: the temporary directory the build gives (TMPDIR, in the build
    tree), or, where that tree itself lies below one open to others (a clone
    in /tmp), a private directory in the user's ~/.cache, removed at exit."""
    if not _open_to_others(tempfile.gettempdir()):
        return
    cache = os.path.join(os.path.expanduser("~"), ".cache")
    os.makedirs(cache, mode=0o700, exist_ok=True)
    private = tempfile.mkdtemp(prefix="statichex-wine-tests-", dir=cache)
    atexit.register(shutil.rmtree, private, True)
    tempfile.tempdir = private


def tool_for(case, env):
    """The tool's command for an environment: the test build where env sets
    a test hook (the test case is skipped without one), else the shipped
    one."""
    if env is None or not any(k.startswith("STATICHEX_TEST_") for k in env):
        return TOOL
    if HOOKED_TOOL is None:
        case.skipTest("needs the test build of the tool (--hooks)")
    return HOOKED_TOOL


def run(*args, input=None, check=None, cwd=None, text=True):
    """The tool with args, its output captured; check: the exit status it
    must have."""
    p = subprocess.run([*TOOL, *args], input=input, capture_output=True, text=text,
                       cwd=cwd, timeout=600)
    if check is not None:
        assert p.returncode == check, (args, p.returncode, p.stdout, p.stderr)
    return p


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


class Workspace(unittest.TestCase):
    """A test case with a temporary directory of its own, removed after it."""

    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="statichex-test-")
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, content, mode="w"):
        with open(self.path(name), mode) as f:
            f.write(content)
        return self.path(name)

    def assertMode(self, path, mode):
        bits = stat.S_IMODE(os.stat(path).st_mode)
        if WINE:
            bits &= ~0o070  # Wine's copy of the owner's rights, not the tool's
        self.assertEqual(bits, mode, path)

    def assertNoSecret(self, code, *texts):
        for t in texts:
            self.assertNotIn("%08d" % code, t)
            self.assertNotIn(password(code).decode(), t)
