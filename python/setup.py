# SPDX-License-Identifier: MIT
"""The wheel of the Python module statichex, built from this source tree
offline with setuptools and wheel (Debian's python3-setuptools and
python3-wheel, or in a venv `python3 -m pip install setuptools wheel`):

    python3 -m pip wheel --no-build-isolation --no-deps -w DIR ./python

There is no source distribution: the extension is the whole project's C++
tree, built by its CMake build, which a tarball of this directory would not
hold; `setup.py sdist` refuses and says so. Build the wheel from the source
tree (or its release archive).

The extension is built by the project's own CMake build, the one that
`cmake -S . -B build` runs, so it needs what that build needs (cmake, a C++20
compiler, python3-dev, pybind11-dev, libcli11-dev, libmd-dev). JOBS sets its
parallelism.
"""
import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# setuptools' build and egg-info directories in the repository's build tree,
# not beside the sources.
BUILD = os.path.join(ROOT, "build", "wheel")
os.makedirs(BUILD, exist_ok=True)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(statichex VERSION ([0-9.]+)", f.read()).group(1)


def metadata():
    """The fields of METADATA.in, which the installed tree's and the .deb's
    dist-info are made from too: {field: [values]}."""
    fields = {}
    with open(os.path.join(HERE, "METADATA.in"), encoding="utf-8") as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition(": ")
            fields.setdefault(name, []).append(value)
    return fields


META = metadata()


class CMakeBuild(build_ext):
    """Builds statichex._statichex with CMake and copies it into the wheel."""

    def build_extension(self, ext):
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        jobs = os.environ.get("JOBS", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DSTATICHEX_PYTHON=ON", "-DSTATICHEX_TESTS=OFF", "-DSTATICHEX_INSTALL=OFF",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", build, "--target", "statichex_python", "-j", jobs],
                       check=True)
        built = glob.glob(os.path.join(build, "python", "statichex", "_statichex*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {built}, not one extension")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)
        # Stripped as the .deb's is: the debugging sections are most of it.
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            strip = re.search(r"^CMAKE_STRIP:FILEPATH=(.+)$", f.read(), re.MULTILINE)
        if not strip:
            raise RuntimeError("the CMake build names no strip tool (CMAKE_STRIP)")
        subprocess.run([strip.group(1), "--strip-unneeded", target], check=True)


class NoSdist(sdist):
    """Refuses: a tarball of python/ cannot build the extension."""

    def run(self):
        raise SystemExit(
            "setup.py sdist: statichex has no source distribution: the extension is built from "
            "the whole project's tree by its CMake build; build a wheel from the source tree "
            "(python3 -m pip wheel --no-build-isolation --no-deps -w dist ./python)")


setup(
    name=META["Name"][0],
    version=project_version(),
    description=META["Summary"][0],
    author=META["Author"][0],
    license=META["License"][0],
    classifiers=META["Classifier"],
    # The licence's text, in the wheel's dist-info as in the .deb's.
    license_files=[os.path.relpath(os.path.join(ROOT, "LICENSE"), HERE)],
    packages=["statichex"],
    package_data={"statichex": ["py.typed", "_statichex.pyi"]},
    ext_modules=[Extension("statichex._statichex", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "sdist": NoSdist},
    python_requires=META["Requires-Python"][0],
    zip_safe=False,
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
