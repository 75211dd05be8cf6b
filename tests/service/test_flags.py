"""dorvane's command line: --help, --version, bad flags refused before anything starts, where
good ones have it listen, and the open-file limit it raises at start."""
import resource
import socket
import subprocess

import pytest

from service_harness import ENTRY_START, PORT, start_service, stop_service
from testlib import binary


def run_dorvane(*flags):
    return subprocess.run([binary("dorvane"), *flags], capture_output=True, text=True, timeout=10,
                          stdin=subprocess.DEVNULL)


def test_help_lists_the_flags():
    done = run_dorvane("--help")
    assert done.returncode == 0
    for flag in ("--state-dir", "--keep-tasks", "--listen", "--token-file", "--lock-file",
                 "--allow-host", "--watch-robot", "--watch-interval", "--help", "--version"):
        assert flag in done.stdout


def test_version():
    done = run_dorvane("--version")
    assert done.returncode == 0
    assert done.stdout.startswith("dorvane ")


@pytest.mark.parametrize("flags, named", [
    (["--keep-tasks", "0"], "--keep-tasks"),
    (["--keep-tasks", "-3"], "--keep-tasks"),
    (["--keep-tasks", "many"], "--keep-tasks"),
    (["--keep-tasks"], "--keep-tasks"),
    (["--state-dir"], "--state-dir"),
    (["--state-dir", ""], "--state-dir"),
    (["--listen"], "--listen"),
    (["--listen", ""], "--listen"),
    (["--listen", "56790"], "--listen"),
    (["--listen", "127.0.0.1"], "--listen"),
    (["--listen", "127.0.0.1:0"], "--listen"),
    (["--listen", "127.0.0.1:65536"], "--listen"),
    (["--listen", "localhost:56790"], "--listen"),
    (["--listen", "::1:56790"], "--listen"),
    (["--listen", "[127.0.0.1]:56790"], "--listen"),
    (["--listen", "127.0.0.1:56790", "--listen", "bad"], "--listen"),
    (["--listen", "127.0.0.1:56790", "--keep-tasks", "0"], "--keep-tasks"),
    (["--token-file"], "--token-file"),
    (["--token-file", "/nonexistent/token"], "--token-file"),
    (["--lock-file"], "--lock-file"),
    (["--lock-file", ""], "--lock-file"),
    (["--allow-host"], "--allow-host"),
    (["--allow-host", ""], "--allow-host"),
    (["--allow-host", "robot lan"], "--allow-host"),
    (["--allow-host", "*.example.com"], "--allow-host"),
    (["--allow-host", "r\u00f6bot"], "--allow-host"),
    (["--allow-host", "a" * 300], "--allow-host"),
    (["--watch-robot", "--watch-interval", "49"], "--watch-interval"),
    (["--watch-robot", "--watch-interval", "60001"], "--watch-interval"),
    (["--watch-robot", "--watch-interval", "0.5"], "--watch-interval"),
    (["--watch-robot", "--watch-interval"], "--watch-interval"),
    (["--watch-interval", "500"], "--watch-robot"),
    (["--no-such-flag"], "--no-such-flag"),
    (["stray"], "stray"),
])
def test_a_bad_flag_is_named_in_one_line_and_nothing_starts(tmp_path, flags, named):
    done = run_dorvane(*flags)
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and named in done.stderr
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()


def answers(address, path="/queryStatus"):
    """The status of GET path at address (host, port), or None when nothing listens there."""
    family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
    try:
        with socket.socket(family, socket.SOCK_STREAM) as sock:
            sock.settimeout(5)
            sock.connect(address)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                         .encode())
            head = sock.recv(4096)
    except OSError:
        return None
    return int(head.split()[1])


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as sock:
            sock.bind(("::1", 0))
        return True
    except OSError:
        return False


ANYWHERE = [("127.0.0.1", PORT), ("127.0.0.2", PORT), ("::1", PORT), ("127.0.0.1", PORT + 1),
            ("127.0.0.2", PORT + 1), ("::1", PORT + 1)]


@pytest.mark.parametrize("flags, served", [
    ([], [("127.0.0.1", PORT), ("127.0.0.2", PORT), ("::1", PORT)]),
    (["--listen", f"127.0.0.2:{PORT + 1}"], [("127.0.0.2", PORT + 1)]),
    ([f"--listen=127.0.0.1:{PORT}"], [("127.0.0.1", PORT)]),
    (["--listen", f"127.0.0.1:{PORT}", "--listen", f"[::1]:{PORT}"],
     [("127.0.0.1", PORT), ("::1", PORT)]),
    (["--listen", f"[::1]:{PORT + 1}"], [("::1", PORT + 1)]),
    (["--listen", f"0.0.0.0:{PORT}"], [("127.0.0.1", PORT), ("127.0.0.2", PORT)]),
    (["--listen", f"127.0.0.2:{PORT}", "--listen", f"127.0.0.1:{PORT + 1}"],
     [("127.0.0.2", PORT), ("127.0.0.1", PORT + 1)]),
], ids=["default", "one address", "equals form", "IPv4 and IPv6", "IPv6 alone", "all IPv4",
        "two ports"])
def test_the_routes_answer_where_it_listens_and_nowhere_else(tmp_path, standin_bin, flags,
                                                             served):
    if not ipv6_loopback():
        served = [address for address in served if address[0] != "::1"]
        if not served:
            pytest.skip("no IPv6 loopback address here")
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), *flags],
                            address=served[0])
    try:
        for address in ANYWHERE:
            if address[0] == "::1" and not ipv6_loopback():
                continue
            if address in served:
                assert answers(address) == 200, address
                assert answers(address, "/api/tasks") == 200, address
                assert answers(address, "/nowhere") == 404, address
            else:
                assert answers(address) is None, address
        # A task document runs at the first address: /runTaskJson hands it to /runTask there.
        service.play()
        reply = service.request("/runTaskJson", b"{}")
        assert (reply.status, reply.body) == (200, b'{"status":"success"}\n')
        assert service.wait_run()["argv"][2].startswith("--task=/tmp/task-")
    finally:
        stop_service(service)


def test_an_address_it_cannot_listen_on_ends_the_service(tmp_path):
    """10.255.0.1 is no address of the test's private network."""
    done = subprocess.run([binary("dorvane"), "--state-dir", str(tmp_path / "state"), "--listen",
                           f"127.0.0.1:{PORT}", "--listen", f"10.255.0.1:{PORT}"],
                          capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)
    assert done.returncode == 1
    assert f"listen tcp 10.255.0.1:{PORT}: bind: " in done.stderr


# Runs dorvane with a read-only /var/lib/dorvane of its own.
READ_ONLY_SYSTEM_DIR = ["unshare", "-m", "sh", "-c",
                        'mount -t tmpfs -o ro tmpfs /var/lib/dorvane && exec "$@"', "sh"]


def test_with_no_state_directory_it_says_why_and_runs_without_history_or_bridge(
        tmp_path, standin_bin):
    """No --state-dir, /var/lib/dorvane not writable, and relative HOME and XDG_STATE_HOME
    (which do not count): one entry says why there is no history, one why there is no bridge."""
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            extra_env={"HOME": "home", "XDG_STATE_HOME": "state"},
                            wrapper=READ_ONLY_SYSTEM_DIR, flags=["--mqtt", "mqtt://127.0.0.1:1"])
    try:
        assert service.entries() == [
            "dorvane [history unavailable] no state directory: /var/lib/dorvane is not writable "
            "and neither XDG_STATE_HOME nor HOME is set",
            "dorvane [mqtt] no bridge without a history"]
        assert service.request("/api/tasks", method="GET").status == 503
        assert service.request("/queryStatus").status == 200
    finally:
        stop_service(service)
    assert not (tmp_path / "home").exists() and not (tmp_path / "state").exists()


OPEN = ("dorvane [open to the network] whoever reaches {} can start tasks, that is run code on "
        "this machine (a task's expressions are Python); to stop that, start it with --token-file "
        f"FILE and/or --listen 127.0.0.1:{PORT}")


@pytest.mark.parametrize("flags, reached", [
    ([], f"any address of this machine on port {PORT}"),
    (["--listen", f"0.0.0.0:{PORT}"], f"0.0.0.0:{PORT}"),
    (["--listen", f"127.0.0.1:{PORT}", "--listen", f"127.0.0.2:{PORT + 1}"], None),
    (["--token-file", "{token}"], None),
], ids=["every address", "every IPv4 address", "loopback alone", "with a token"])
def test_a_service_open_to_the_network_says_so_once_at_its_start(tmp_path, standin_bin, flags,
                                                                  reached):
    token_file = tmp_path / "token"
    token_file.write_text("t0ken\n")
    token_file.chmod(0o600)
    flags = [str(token_file) if flag == "{token}" else flag for flag in flags]
    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(tmp_path / "state"), *flags])
    try:
        log = service.log(start_warning=True)
        if reached is None:
            assert log == ""
        else:
            assert ENTRY_START.sub("", log) == OPEN.format(reached) + "\n"
    finally:
        stop_service(service)


def open_files_limit(pid):
    """The soft and hard limits of open files of process pid, as /proc shows them."""
    with open(f"/proc/{pid}/limits") as limits:
        for row in limits:
            if row.startswith("Max open files"):
                soft, hard = row.split()[3:5]
                return soft, hard
    raise AssertionError("no open-file limit listed")


def test_the_open_file_limit_is_raised_to_the_hard_one(tmp_path, standin_bin):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip(f"the hard limit here is {hard}")

    def lower_soft_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))

    service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"],
                            preexec_fn=lower_soft_limit)
    try:
        expected = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        assert open_files_limit(service.process.pid) == (expected, expected)
    finally:
        stop_service(service)
