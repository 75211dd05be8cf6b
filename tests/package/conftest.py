"""The Debian package under test, and its files unpacked into a scratch root.

./dev test package builds the package with `./dev package` and names it in TEST_DEB; run by
hand, the suite configures a Release tree of its own and packs it with cpack.
"""
import glob
import os
import pathlib
import shutil
import subprocess

import pytest

from testlib import ROOT


def _build_package(tree):
    """Configures, builds and packs a Release tree in tree; gives the one .deb cpack wrote."""
    for tool in ("cmake", "cpack", "help2man", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is missing (./dev package installs it)")
    subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", "-DCMAKE_INSTALL_PREFIX=/usr"],
                   check=True, capture_output=True)
    subprocess.run(["nice", "cmake", "--build", tree, "-j2"], check=True, capture_output=True)
    subprocess.run(["cpack", "--config", tree / "CPackConfig.cmake", "-B", tree],
                   check=True, capture_output=True)
    return _the_deb(tree)


def _the_deb(directory):
    found = glob.glob(str(directory / "dorvane_*.deb"))
    assert len(found) == 1, f"expected one dorvane_*.deb in {directory}, found {found}"
    return pathlib.Path(found[0])


@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """The path of the package's .deb."""
    named = os.environ.get("TEST_DEB")
    if named:
        return pathlib.Path(named)
    return _build_package(tmp_path_factory.mktemp("package-tree"))


@pytest.fixture(scope="session")
def project_version():
    """The version the top CMakeLists gives the project."""
    for line in (ROOT / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project("):
            return line.split("VERSION")[1].split()[0]
    raise AssertionError("no project(... VERSION ...) in CMakeLists.txt")


@pytest.fixture(scope="session")
def unpacked(deb, tmp_path_factory):
    """The package's files unpacked with `dpkg -x` into a scratch root."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg", "-x", deb, root], check=True)
    return root

