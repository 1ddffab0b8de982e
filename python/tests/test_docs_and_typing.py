# SPDX-License-Identifier: MIT
"""What the module's users read and type-check: every code block of
docs/python.md runs, the examples give the same images, and mypy --strict
passes over the package, the examples and those blocks."""
import glob
import importlib.util
import os
import re
import subprocess
import sys

import pytest

import statichex

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(ROOT, "python")
EXAMPLES = [os.path.join(ROOT, "examples", name)
            for name in ("factory_run.py", "gen_image.py", "gen_image_ctypes.py")]


def doc_blocks():
    with open(os.path.join(ROOT, "docs", "python.md"), encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.MULTILINE | re.DOTALL)


def env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


@pytest.fixture(scope="module")
def blocks(tmp_path_factory):
    where = tmp_path_factory.mktemp("docs")
    paths = []
    for i, block in enumerate(doc_blocks()):
        path = where / f"block_{i}.py"
        path.write_text(block, encoding="utf-8")
        paths.append(str(path))
    assert len(paths) >= 5
    return paths


def test_every_code_block_of_the_docs_runs(blocks):
    for path in blocks:
        done = subprocess.run([sys.executable, "-X", "dev", "-W", "error::DeprecationWarning",
                               path], cwd=os.path.dirname(path), env=env(),
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (open(path).read(), done.stderr)


def test_mypy_strict_over_the_package_examples_and_docs(blocks, tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (python3-mypy)")
    common = [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
              "--no-error-summary"]
    # The package from its sources, its C++ half by the stub beside them.
    for targets in (["-p", "statichex"], EXAMPLES + blocks):
        done = subprocess.run(common + targets, cwd=tmp_path, capture_output=True, text=True,
                              env=dict(os.environ, MYPYPATH=SOURCE), timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr


def ctypes_library():
    tool = os.environ.get("STATICHEX_TOOL")
    if not tool:
        return None
    found = glob.glob(os.path.join(os.path.dirname(os.path.dirname(tool)), "src",
                                   "libstatichex.so.0"))
    return found[0] if found else None


@pytest.mark.parametrize("fields, records", [
    ([], 32), (["30000", "314-15-926", "7QXV"], 3),
    (["00030000", "31415926", "7QXV", "01234567-89AB-CDEF-0123-456789ABCDEF", "QUJD"], 31),
])
def test_the_two_gen_image_examples_give_the_same_form(fields, records, tmp_path):
    library = ctypes_library()
    if library is None:
        pytest.skip("STATICHEX_TOOL names no build tree with libstatichex.so.0")
    texts = []
    for command in ([sys.executable, EXAMPLES[1]],
                    [sys.executable, EXAMPLES[2], "--library", library]):
        done = subprocess.run(command + fields, env=env(), capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        texts.append(done.stdout)
    images = [statichex.read_image(t) for t in texts]
    assert [len(t.splitlines()) for t in texts] == [records] * 2
    assert images[0].setup_code == images[1].setup_code
    assert (images[0].salt is None) == (images[1].salt is None)
    if images[0].verifier is None:
        assert images[0] == images[1]  # no salt: the very same image
    for bad in (["30000", "1234-5678", "7QXV"], ["30000", "31415926"]):
        for command in ([sys.executable, EXAMPLES[1]],
                        [sys.executable, EXAMPLES[2], "--library", library]):
            done = subprocess.run(command + bad, env=env(), capture_output=True, timeout=60)
            assert done.returncode == 2 and done.stdout == b""


def test_the_readme_shows_what_the_module_prints():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    command, shown = re.search(r'^    \$ python3 -c "(.*)"\n((?:    :.*\n|    \.\.\.\n)+)', readme,
                               re.MULTILINE).groups()
    done = subprocess.run([sys.executable, "-c", command], env=env(), capture_output=True,
                          text=True, timeout=60, check=True)
    lines = done.stdout.split("\n")
    shown_lines = [line[4:] for line in shown.splitlines()]
    # The salt differs: the records shown before and after the gap.
    gap = shown_lines.index("...")
    assert lines[:gap] == shown_lines[:gap] and lines[-2:] == [shown_lines[-1], ""]
    assert done.stderr == ""
    # The script block after it runs as it stands.
    block = re.search(r"In a script:\n\n((?:    .*\n|\n)+?)\n(?! )", readme).group(1)
    code = "\n".join(line[4:] for line in block.splitlines())
    done = subprocess.run([sys.executable, "-X", "dev", "-c", code], env=env(),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "", code + done.stderr
