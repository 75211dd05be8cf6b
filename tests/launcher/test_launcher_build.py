"""How the build makes and installs the launcher."""
import os
import subprocess

from testlib import BUILD_DIR, ROOT, binary
from launcher_fixtures import MODULES


def test_every_module_change_repacks_the_payload():
    binary("plorn.sollet.exe")
    query = subprocess.run(["ninja", "-C", BUILD_DIR, "-t", "query", "launcher/pysrc-tarball.cpp"],
                           capture_output=True, text=True, check=True).stdout
    inputs = {os.path.realpath(line.strip()) for line in query.splitlines()}
    for name in MODULES:
        assert os.path.realpath(ROOT / "interpreter" / name) in inputs, name


def test_install_puts_the_launcher_in_bin(tmp_path):
    binary("plorn.sollet.exe")
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", tmp_path], capture_output=True,
                   check=True)
    assert os.access(tmp_path / "bin" / "plorn.sollet.exe", os.X_OK)
