"""The package's maintainer scripts: what they ask of systemd on install, upgrade, removal and
purge, what they leave of the task history, and the token they make for --token-file.

systemd is not running here, so the scripts run with recording stand-ins for systemctl,
deb-systemd-helper and deb-systemd-invoke first on PATH, in a mount namespace of their own where
/run (whose systemd/system says whether systemd runs), /var/lib and /etc are scratch file systems.
"""
import base64
import os
import re
import shlex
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


# What the scripts run besides the systemd helpers.
TOOLS = ("rm", "head", "base64", "mktemp", "chown", "chmod", "mv", "mkdir", "sha256sum", "cat")


def run_steps(control, tmp_path, steps, systemd=True, helpers=HELPERS):
    """Runs steps one after the other in a mount namespace whose /run, /var/lib and /etc are
    scratch file systems, /var/lib/dorvane holding a history file beforehand. A step is a
    maintainer script and its arguments, run as dpkg would, or a shell command. Gives the
    stand-ins' calls, the scripts' standard output, whether /var/lib/dorvane is still there
    afterwards, and a copy of the scratch /etc."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a mount namespace (./dev test runs as root)")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(parents=True)
    calls = tmp_path / "calls"
    for name in helpers:
        stand_in = bin_dir / name
        stand_in.write_text(f'#!/bin/sh\necho "{name} $*" >>"{calls}"\n')
        stand_in.chmod(0o755)
    for tool in TOOLS:
        (bin_dir / tool).symlink_to(shutil.which(tool))
    commands = ["set -e", "mount -t tmpfs tmpfs /run", "mount -t tmpfs tmpfs /var/lib",
                "mkdir /var/lib/dorvane", ": >/var/lib/dorvane/history.sqlite3",
                "mount -t tmpfs tmpfs /etc"]
    if systemd:
        commands.append("mkdir -p /run/systemd/system")
    for step in steps:
        if isinstance(step, str):
            commands.append(step)
        else:
            script, args = step
            commands.append(f'PATH="{bin_dir}" /bin/sh ' +
                            shlex.join([str(control / script), *args]))
    kept, etc = tmp_path / "kept", tmp_path / "etc"
    commands += [f'if [ -d /var/lib/dorvane ]; then : >"{kept}"; fi',
                 f'mkdir "{etc}" && cp -a /etc/. "{etc}"']
    done = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                           "\n".join(commands)], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    lines = calls.read_text().splitlines() if calls.exists() else []
    return lines, done.stdout, kept.exists(), etc


def run_script(control, tmp_path, script, args, systemd=True, helpers=HELPERS):
    """Runs one maintainer script (run_steps); gives the stand-ins' calls and whether
    /var/lib/dorvane is still there afterwards."""
    lines, _, kept, _ = run_steps(control, tmp_path, [(script, args)], systemd, helpers)
    return lines, kept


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


TOKEN = "/etc/dorvane.token"
CONFIGURE = ("postinst", ["configure"])
DEFAULTS = 'DORVANE_OPTS="--watch-robot"\n'  # /etc/default/dorvane as the package installs it


def test_the_first_configure_makes_a_token_and_turns_nothing_on(control, tmp_path):
    _, output, _, etc = run_steps(control, tmp_path / "first", [
        "mkdir /etc/default", f"printf '{DEFAULTS}' >/etc/default/dorvane", CONFIGURE,
        "cp /etc/dorvane.token /etc/as-made", ("postinst", ["configure", "0.0.9"])])
    token = etc / "dorvane.token"
    info = token.stat()
    assert (info.st_mode & 0o7777, info.st_uid, info.st_gid) == (0o600, 0, 0)
    text = token.read_text()
    assert re.fullmatch(r"[A-Za-z0-9+/]{43}=\n", text), text
    assert len(base64.b64decode(text)) == 32
    # The upgrade keeps it and says nothing more; the service's flags are the administrator's.
    assert (etc / "as-made").read_text() == text
    assert (etc / "default" / "dorvane").read_text() == DEFAULTS
    assert output.count(f'DORVANE_OPTS="--token-file {TOKEN}"') == 1
    assert "/etc/default/dorvane" in output and "systemctl restart dorvane" in output
    assert text.strip() not in output
    # Each machine its own.
    _, _, _, other = run_steps(control, tmp_path / "second", [CONFIGURE])
    assert (other / "dorvane.token").read_text() != text


@pytest.mark.parametrize("steps, left, made", [
    ([CONFIGURE, ("postrm", ["purge"])], None, True),
    (["rm -r /var/lib/dorvane", CONFIGURE, ("postrm", ["purge"])], None, True),
    ([CONFIGURE, ("postrm", ["remove"]), ("postrm", ["purge"])], None, True),
    ([CONFIGURE, ("postrm", ["remove"])], "as made", True),
    ([CONFIGURE, f"echo mine >{TOKEN}", ("postrm", ["purge"])], "mine\n", True),
    ([f"echo mine >{TOKEN}", CONFIGURE, ("postrm", ["purge"])], "mine\n", False),
    ([f"ln -s /nowhere {TOKEN}", CONFIGURE, ("postrm", ["purge"])], "link", False),
], ids=["made, purged", "made with no state directory yet, purged", "made, removed, purged",
        "made, removed", "made, changed by the administrator, purged",
        "the administrator's own, then installed and purged", "a link at its place"])
def test_a_purge_removes_only_the_token_the_package_made(control, tmp_path, steps, left, made):
    _, output, _, etc = run_steps(control, tmp_path, steps)
    assert ("made a secret token" in output) == made
    token = etc / "dorvane.token"
    if left is None:
        assert not os.path.lexists(token)
    elif left == "link":
        assert os.readlink(token) == "/nowhere"
    elif left == "as made":
        assert len(base64.b64decode(token.read_text())) == 32
    else:
        assert token.read_text() == left
