"""The package's maintainer scripts: what they ask of systemd on install, upgrade, removal and
purge, and what they leave of the task history.

systemd is not running here, so the scripts run with recording stand-ins for systemctl,
deb-systemd-helper and deb-systemd-invoke first on PATH, in a mount namespace of their own where
/run (whose systemd/system says whether systemd runs) and /var/lib are scratch file systems.
"""
import os
import shutil
import subprocess

import pytest

HELPERS = ("systemctl", "deb-systemd-helper", "deb-systemd-invoke")


@pytest.fixture(scope="module")
def control(deb, tmp_path_factory):
    """The package's control files (its maintainer scripts among them)."""
    directory = tmp_path_factory.mktemp("control")
    subprocess.run(["dpkg-deb", "-e", deb, directory], check=True)
    return directory


def run_script(control, tmp_path, script, args, systemd=True, helpers=HELPERS):
    """Runs a maintainer script as dpkg would; gives the stand-ins' calls and whether
    /var/lib/dorvane (with a history file in it beforehand) is still there afterwards."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a mount namespace (./dev test runs as root)")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    for name in helpers:
        stand_in = bin_dir / name
        stand_in.write_text(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\n')
        stand_in.chmod(0o755)
    (bin_dir / "rm").symlink_to(shutil.which("rm"))
    setup = ["mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/lib",
             "mkdir /var/lib/dorvane", ": >/var/lib/dorvane/history.sqlite3"]
    if systemd:
        setup.append("mkdir -p /run/systemd/system")
    kept = tmp_path / "kept"
    command = " && ".join(setup) + (f' && PATH="{bin_dir}" /bin/sh "$0" "$@";'
                                    f' status=$?; [ -d /var/lib/dorvane ] && : >"{kept}";'
                                    ' exit $status')
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", command,
                           control / script, *args], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = calls.read_text().splitlines() if calls.exists() else []
    return lines, kept.exists()


ENABLE = ["deb-systemd-helper unmask dorvane.service",
          "deb-systemd-helper --quiet was-enabled dorvane.service",
          "deb-systemd-helper enable dorvane.service"]
RELOAD = ["systemctl --system daemon-reload"]


def case(script, args, systemd, expected, kept=True):
    """One row of the table, named for the script, its arguments and whether systemd runs."""
    name = f"{script} {' '.join(args)}{'' if systemd else ' without systemd'}"
    return pytest.param(script, args, systemd, expected, kept, id=name)


@pytest.mark.parametrize("script, args, systemd, expected, kept", [
    # A first install enables the service and starts it.
    case("postinst", ["configure"], True,
         ENABLE + RELOAD + ["deb-systemd-invoke start dorvane.service"]),
    # An upgrade (the old version named) restarts it, with the history kept.
    case("postinst", ["configure", "0.0.9"], True,
         ENABLE + RELOAD + ["deb-systemd-invoke restart dorvane.service"]),
    # Without systemd running (a container, a chroot): enabled for later, nothing started.
    case("postinst", ["configure"], False, ENABLE),
    # The old version's prerm on an upgrade leaves the service running for postinst's restart.
    case("prerm", ["upgrade", "0.2.0"], True, []),
    case("prerm", ["remove"], True, ["deb-systemd-invoke stop dorvane.service"]),
    case("prerm", ["remove"], False, []),
    case("postrm", ["upgrade", "0.2.0"], True, []),
    # Removal keeps the history; purge removes it.
    case("postrm", ["remove"], True, RELOAD + ["deb-systemd-helper mask dorvane.service"]),
    case("postrm", ["purge"], True, ["deb-systemd-helper purge dorvane.service",
                                     "deb-systemd-helper unmask dorvane.service"], kept=False),
])
def test_maintainer_script(control, tmp_path, script, args, systemd, expected, kept):
    assert run_script(control, tmp_path, script, args, systemd) == (expected, kept)


@pytest.mark.parametrize("script, args, expected", [
    ("postinst", ["configure"], ["systemctl enable dorvane.service"] + RELOAD +
     ["systemctl start dorvane.service"]),
    # An upgrade keeps whatever the administrator enabled or disabled.
    ("postinst", ["configure", "0.0.9"], RELOAD + ["systemctl restart dorvane.service"]),
    ("prerm", ["remove"], ["systemctl stop dorvane.service"]),
])
def test_without_debian_helpers_systemctl_does_it(control, tmp_path, script, args, expected):
    assert run_script(control, tmp_path, script, args, helpers=["systemctl"]) == (expected, True)
