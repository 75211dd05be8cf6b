"""Debian's own checks on the package: systemd-analyze on the unit, lintian on the .deb."""
import os
import pathlib
import shutil
import subprocess

import pytest

UNIT = "lib/systemd/system/dorvane.service"


def test_systemd_accepts_the_unit(unpacked, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed (package systemd): the unit is unchecked")
    # A root with the package's files and the system's targets, which the unit's dependencies
    # name: verify looks up ExecStart, EnvironmentFile and the targets there.
    root = tmp_path / "root"
    shutil.copytree(unpacked, root, symlinks=True)
    for target in pathlib.Path("/lib/systemd/system").glob("*.target"):
        if not (root / UNIT).parent.joinpath(target.name).exists():
            shutil.copy(target, (root / UNIT).parent)
    # The Documentation= man page is looked up in the package's man pages.
    man = "yes" if shutil.which("man") else "no"
    done = subprocess.run(["systemd-analyze", "verify", f"--root={root}", f"--man={man}",
                           root / UNIT], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, MANPATH=str(root / "usr/share/man")))
    assert (done.returncode, done.stderr) == (0, ""), done.stdout + done.stderr
    # For whoever reads the run: systemd's own rating of the sandbox (information only).
    security = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--root={root}",
                               root / UNIT], capture_output=True, text=True, timeout=60)
    print(security.stdout.strip().splitlines()[-1:] or security.stderr)


def test_lintian_finds_no_error(deb):
    if shutil.which("lintian") is None:
        pytest.fail("lintian is missing: ./dev installs it with the test packages")
    done = subprocess.run(["lintian", "--no-tag-display-limit", deb], capture_output=True,
                          text=True, timeout=300)
    errors = [line for line in done.stdout.splitlines() if line.startswith("E: ")]
    assert errors == [], done.stdout
    # Warnings are allowed; say which, for whoever reads the run.
    print(done.stdout)
