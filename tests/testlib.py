"""Helpers shared by every pytest suite; import them as `from testlib import ...`."""
import functools
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The build tree whose programs the tests run: the one TEST_BUILD_DIR names (./dev test names each
# of its trees), or build/ when a developer runs a suite by hand.
BUILD_DIR = pathlib.Path(os.environ.get("TEST_BUILD_DIR") or ROOT / "build")
BUILD_BIN = BUILD_DIR / "bin"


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


def built(path):
    """`path`, a program of the build tree, when it is there.

    A missing program fails the test when TEST_BUILD_DIR names the tree (a build that left it out
    is broken), and skips it only when a developer runs a suite by hand without a build.
    """
    if not os.access(path, os.X_OK):
        if os.environ.get("TEST_BUILD_DIR"):
            pytest.fail(f"{path} is missing from the build tree TEST_BUILD_DIR names")
        pytest.skip(f"{path.name} is not built (run ./dev build)")
    return path


def binary(name):
    """Path of a built program in the build tree's bin/ (see built())."""
    return built(BUILD_BIN / name)


def unavailable(reason):
    """Ends a test that cannot run because a part it needs (a browser, its driver) is missing.

    Under ./dev test (which names the build tree in TEST_BUILD_DIR) and under CI=true that is a
    broken machine, and the test fails; run by hand, the test skips.
    """
    if os.environ.get("TEST_BUILD_DIR") or os.environ.get("CI") == "true":
        pytest.fail(f"{reason}: ./dev test and CI need it")
    pytest.skip(reason)
