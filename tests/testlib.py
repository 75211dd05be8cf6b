"""Helpers shared by every pytest suite; import them as `from testlib import ...`."""
import functools
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The build tree whose programs the tests run: build/, or the one TEST_BUILD_DIR names (./dev test
# points it at its sanitizer builds).
BUILD_BIN = pathlib.Path(os.environ.get("TEST_BUILD_DIR") or ROOT / "build") / "bin"


@functools.lru_cache(maxsize=None)
def real_python3():
    """The python3 on PATH, resolved once to its real executable.

    python3 on PATH may be a version-manager wrapper that costs a tenth of a second per start;
    tests that start many interpreters use the executable behind it.
    """
    found = shutil.which("python3")
    if found is None:
        pytest.skip("python3 is not on PATH")
    out = subprocess.run([found, "-c", "import sys; print(sys.executable)"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip() or found


def built_with(option):
    """Whether the build tree was configured with the CMake option switched on."""
    cache = BUILD_BIN.parent / "CMakeCache.txt"
    return cache.exists() and f"{option}:BOOL=ON" in cache.read_text().splitlines()


def binary(name):
    """Path of a built program in the build tree's bin/, skipping the test when it was not built."""
    path = BUILD_BIN / name
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} is not built (run ./dev build)")
    return path
