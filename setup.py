"""Build step of the Python package: the extension korvix._korvix is built by
this project's CMake for the interpreter that runs the build, then placed in
the package. Everything else is declared in pyproject.toml.

Environment: KORVIX_CMAKE_ARGS adds arguments to the configure step (split
like a shell line); CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs."""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version():
    """The version of include/korvix/korvix.h, as CMakeLists.txt reads it."""
    text = (ROOT / "include" / "korvix" / "korvix.h").read_text()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        match = re.search(r"^#define KORVIX_VERSION_%s +([0-9]+) *$" % part, text, re.M)
        if not match:
            raise RuntimeError("include/korvix/korvix.h has no KORVIX_VERSION_" + part)
        parts.append(match.group(1))
    return ".".join(parts)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if not cmake:
            raise RuntimeError("cmake is needed to build korvix (Debian: apt-get install cmake)")
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        args = [
            cmake, "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-DKORVIX_BUILD_TESTS=OFF", "-DKORVIX_BUILD_BENCH=OFF",
            "-DKORVIX_BUILD_TOOLS=OFF", "-DKORVIX_BUILD_EXAMPLES=OFF",
            "-DKORVIX_BUILD_GSTREAMER=OFF",
            "-DKORVIX_BUILD_BINDINGS=ON", "-DKORVIX_BUILD_PYTHON=ON",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            args += ["-G", "Ninja"]
        args += shlex.split(os.environ.get("KORVIX_CMAKE_ARGS", ""))
        subprocess.run(args, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        subprocess.run([cmake, "--build", str(build_dir), "--target", "korvix_python",
                        "--parallel", jobs], check=True)
        built = sorted((build_dir / "python" / "korvix").glob("_korvix*.so"))
        if not built:
            raise RuntimeError("the CMake build made no korvix/_korvix*.so; is pybind11 "
                               "(Debian: pybind11-dev) there for " + sys.executable + "?")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(
    version=version(),
    ext_modules=[Extension("korvix._korvix", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
