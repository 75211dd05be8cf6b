"""The package's programs, unpacked into a scratch root, run a task end to end.

The service binds the fixed port 56790 and its tasks the fixed script directory: ./dev test runs
this suite in a private network namespace with a /tmp of its own.
"""
import os
import pathlib
import shutil
import socket
import subprocess

import pytest

import service_harness as harness
from testlib import ROOT


def unit_settings(unpacked):
    """{name: value} of the [Service] settings of the packaged unit."""
    settings = {}
    for line in (unpacked / "lib/systemd/system/dorvane.service").read_text().splitlines():
        name, equals, value = line.partition("=")
        if equals and not line.startswith("#"):
            settings[name.strip()] = value.strip()
    return settings


# A part of the unit's sandbox, made with mount namespaces and setpriv, for the case where
# systemd does not run the test: /usr, /boot, /efi and /etc read-only (ProtectSystem=full), the
# homes read-only (ProtectHome=read-only), a /dev of pseudo devices only (PrivateDevices), no new
# privileges (NoNewPrivileges) and only the capabilities of CapabilityBoundingSet. The
# capabilities come as $1, the command after them.
SANDBOX = """set -e
for dir in /usr /boot /efi /etc /home /root /run/user; do
  [ -d "$dir" ] || continue
  mount --bind "$dir" "$dir" && mount -o remount,bind,ro "$dir"
done
old=$(mktemp -d) && mount --bind /dev "$old" && mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
  : >"/dev/$node" && mount --bind "$old/$node" "/dev/$node"
done
mkdir /dev/shm /dev/pts && mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd && ln -s fd/0 /dev/stdin && ln -s fd/1 /dev/stdout &&
  ln -s fd/2 /dev/stderr
umount -l "$old" && rmdir "$old"
caps=$1; shift
exec setpriv --no-new-privs --bounding-set "$caps" "$@"
"""


def sandbox(unpacked):
    """The command to put before dorvane's for the unit's sandbox (see SANDBOX)."""
    settings = unit_settings(unpacked)
    # The approximation holds only for the settings it makes.
    assert (settings["ProtectSystem"], settings["ProtectHome"], settings["PrivateDevices"],
            settings["NoNewPrivileges"]) == ("full", "read-only", "yes", "yes")
    caps = ",".join(["-all"] + ["+" + cap.removeprefix("CAP_").lower()
                                for cap in settings["CapabilityBoundingSet"].split()])
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", SANDBOX, "sandbox", caps]


@pytest.fixture(params=["as installed", "in the unit's sandbox"])
def installed_service(request, unpacked, tmp_path):
    """The unpacked dorvane, with the unpacked launcher first on its PATH and its history in
    tmp_path/state; run as it is, and in a part of its unit's sandbox."""
    wrapper = []
    if request.param != "as installed":
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("the sandbox needs root and setpriv (./dev test runs as root)")
        wrapper = sandbox(unpacked)
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", harness.PORT)) == 0:
            pytest.fail(f"port {harness.PORT} is taken: run the suite through ./dev test package")
    bin_dir = unpacked / "usr" / "bin"
    env = dict(os.environ, PATH=os.pathsep.join([str(bin_dir), "/usr/local/bin", "/usr/bin",
                                                 "/bin"]))
    log_path = tmp_path / "service.log"
    (tmp_path / "standin").mkdir()
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            [*wrapper, bin_dir / "dorvane", "--state-dir", tmp_path / "state"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, cwd=tmp_path)
    service = harness.Service(process, log_path, tmp_path / "standin")

    def listening():
        if process.poll() is not None:
            raise AssertionError(f"dorvane exited with {process.returncode}: {service.log()}")
        with socket.socket() as probe:
            return probe.connect_ex(("127.0.0.1", harness.PORT)) == 0
    harness.wait_for(listening, what="the installed dorvane to listen")
    if wrapper:
        status = pathlib.Path(f"/proc/{process.pid}/status").read_text()
        assert "\nNoNewPrivs:\t1\n" in status, "the service is not in the sandbox"
    yield service
    harness.stop_service(service)


def test_a_task_runs_through_the_installed_programs(installed_service, tmp_path):
    document = (ROOT / "examples" / "hello.json").read_bytes()
    reply = installed_service.request("/runTaskJson", document)
    assert (reply.status, reply.body) == (200, b'{"status":"success"}\n')

    record = harness.ended_record(installed_service, 1)
    assert (record["status"], record["reason"]) == (0, None)
    events = installed_service.request("/api/tasks/1/events", method="GET").json()["events"]
    says = [event["log"] for event in events if event["kind"] == "status" and event.get("log")
            and event["blockPath"] == ["root", "loop", "say"]]
    assert says == ["hello #1", "hello #2", "hello #3"]
    # The history is where --state-dir put it.
    assert any((tmp_path / "state").iterdir())


@pytest.mark.parametrize("program, flag, expected", [
    ("dorvane", "--version", "dorvane {version}\n"),
    ("dorvane", "--help", "--state-dir"),
    # Where the package puts the example tasks (test_deb_contents) is where it looks.
    ("dorvane", "--help", "/usr/share/dorvane/examples"),
])
def test_installed_program_answers(unpacked, project_version, program, flag, expected):
    done = subprocess.run([unpacked / "usr" / "bin" / program, flag], capture_output=True,
                          text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert done.returncode == 0
    assert expected.format(version=project_version) in done.stdout
