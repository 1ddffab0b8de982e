# SPDX-License-Identifier: MIT
"""The wheel of the Python module statichex, built from this source tree
offline with Debian's setuptools and wheel (python3-setuptools,
python3-wheel):

    python3 -m pip wheel --no-build-isolation --no-deps -w DIR ./python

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

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# setuptools' build and egg-info directories in the repository's build tree,
# not beside the sources.
BUILD = os.path.join(ROOT, "build", "wheel")
os.makedirs(BUILD, exist_ok=True)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(statichex VERSION ([0-9.]+)", f.read()).group(1)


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


setup(
    name="statichex",
    version=project_version(),
    description="Static-data images of devices as Intel HEX, with their SRP-6a verifiers",
    packages=["statichex"],
    package_data={"statichex": ["py.typed"]},
    ext_modules=[Extension("statichex._statichex", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
    options={"build": {"build_base": BUILD}, "egg_info": {"egg_base": BUILD}},
)
