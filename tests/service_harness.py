"""Running the real dorvane for a test, with a stand-in launcher first on its PATH.

The service binds the fixed port 56790 and its tasks' script directory is fixed too, so these
tests run serially, in a private network namespace under ./dev test.
"""
import errno
import http.client
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

from testlib import binary, real_python3

STANDIN = pathlib.Path(__file__).resolve().parent / "service" / "standin_launcher.py"
PORT = 56790


def task_lock_path():
    """Where a service of this user keeps its task lock without --lock-file: root's in a
    directory only root may write in, anyone else's in /tmp."""
    return "/run/dorvane/dorvane-task.lock" if os.geteuid() == 0 else "/tmp/dorvane-task.lock"


ENTRY_START = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
# A service without a token that listens beyond loopback, as most here do, warns of it at its
# start; Service.log() leaves that entry out (tests/service/test_flags.py looks at it).
OPEN_WARNING = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d dorvane \[open to the network\] "
                          r"[^\n]*\n", re.M)


def wait_for(condition, timeout=5.0, what="condition"):
    """Polls condition until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def ended(info):
    """Whether a taskInfo says the task is over: neither running (1) nor paused (2)."""
    return info["status"] not in (1, 2)


class Reply:
    def __init__(self, response):
        self.status = response.status
        self.headers = {name.lower(): value for name, value in response.getheaders()}
        self.body = response.read()

    def json(self):
        return json.loads(self.body)


class Service:
    """A running dorvane and the stand-in launcher it starts."""

    def __init__(self, process, log_path, standin_dir, address=("127.0.0.1", PORT), token=None):
        self.process = process
        self.address = address  # where requests go
        self.token = token  # sent as "Authorization: Bearer <token>" unless a request has its own
        self.log_path = log_path
        self.dir = standin_dir
        self.started = time.time()
        self.submitted = set()  # bodies sent to /runTaskJson, whose task files stop_service removes

    # HTTP
    def request(self, path, body=None, method="POST", headers=None, timeout=10):
        """The reply to a request; a header whose value is None is left out."""
        connection = http.client.HTTPConnection(*self.address, timeout=timeout)
        headers = dict(headers or {})
        if self.token is not None and not any(k.lower() == "authorization" for k in headers):
            headers["Authorization"] = f"Bearer {self.token}"
        headers = {name: value for name, value in headers.items() if value is not None}
        if isinstance(body, str):
            body = body.encode()
        if path.split("?")[0] == "/runTaskJson":
            self.submitted.add(body or b"")
        try:
            connection.request(method, path, body=body, headers=headers)
            return Reply(connection.getresponse())
        finally:
            connection.close()

    def run_task(self, filename, args=None, **extra):
        body = {"filename": str(filename), **extra}
        if args is not None:
            body["args"] = args
        return self.request("/runTask", json.dumps(body))

    def status(self):
        reply = self.request("/queryStatus", method="GET")
        assert reply.status == 200
        return reply.json()

    def wait_status(self, expected, timeout=5.0):
        """Waits until the status reply's taskInfo equals expected."""
        wait_for(lambda: self.status()["taskInfo"] == expected, timeout,
                 f"taskInfo {expected}, last {self.status()}")

    # The service log
    def log(self, start_warning=False):
        """The log; without its start's warning of a service open to the network unless
        start_warning."""
        text = self.log_path.read_bytes().decode("utf-8", errors="replace")
        return text if start_warning else OPEN_WARNING.sub("", text, count=1)

    def entries(self):
        """The log's entries without their date-time prefix and final line feed."""
        text = self.log()
        starts = [m.start() for m in ENTRY_START.finditer(text)] + [len(text)]
        return [text[a + 20:b].removesuffix("\n") for a, b in zip(starts, starts[1:])]

    def wait_entry(self, entry, timeout=5.0):
        wait_for(lambda: entry in self.entries(), timeout, f"log entry {entry!r}")

    # The stand-in launcher
    def play(self, *steps):
        """Sets the script the next stand-in start plays."""
        (self.dir / "script.json").write_text(json.dumps(steps))

    def release(self, name):
        (self.dir / name).touch()

    def runs(self):
        path = self.dir / "runs.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def wait_run(self, count=1):
        """The count-th start of the stand-in, once it has been recorded."""
        return wait_for(lambda: len(self.runs()) >= count and self.runs()[count - 1],
                        what=f"stand-in start {count}")

    def stdin(self, run):
        path = self.dir / f"stdin-{run['pid']}"
        return path.read_bytes() if path.exists() else b""

    def wait_stdin(self, run, expected):
        wait_for(lambda: self.stdin(run) == expected, what=f"stdin {expected!r}")

    def start(self, task_file, *steps):
        """Runs task_file with a stand-in that plays steps; returns the stand-in's start record."""
        started = len(self.runs())
        self.play(*steps)
        reply = self.run_task(task_file)
        assert (reply.status, reply.body) == (200, b'{"status":"success"}\n')
        return self.wait_run(started + 1)


def line(status, navigation, log=None):
    """The stand-in step that prints a status line."""
    report = {"blockNavigation": navigation, "status": status}
    if log is not None:
        report["log"] = log
    return ["out", json.dumps(report)]


def ended_record(service, task_id, timeout=30):
    """Task task_id's record in the history, once it has ended."""
    def done():
        reply = service.request(f"/api/tasks/{task_id}", method="GET")
        return reply.status == 200 and reply.json()["endedAt"] and reply.json()
    return wait_for(done, timeout=timeout, what=f"task {task_id} to end in the history")


# The specified routes' reply to a start while a task runs.
BUSY_REPLY = b'{"code":400,"message":"Another task is running","status":"error"}\n'
# The token of the guarded services (start_guarded).
TOKEN = "k3y-Of_the.robot~42"


def submit_document(service, document, **extra):
    """Starts a task from a document through POST /api/tasks (extra: more members of the
    submission); gives its id."""
    reply = service.request("/api/tasks", json.dumps({"document": document, **extra}))
    assert reply.status == 201, reply.body
    return reply.json()["id"]


def post(service, path, body):
    """The status, body read as JSON and headers of a POST of body (JSON unless text or bytes)."""
    reply = service.request(path, body if isinstance(body, (str, bytes)) else json.dumps(body))
    return reply.status, reply.json(), reply.headers


def write_token_file(path, text=TOKEN + "\n", mode=0o600):
    path.write_text(text)
    path.chmod(mode)
    return path


def start_guarded(base, *flags, wrapper=(), launcher_dir=None):
    """A service with the token and the stand-in launcher (or the one in launcher_dir), its
    history in base/state, and a task file base/task.json; flags are more of dorvane's."""
    token_file = write_token_file(base / "token")
    (base / "task.json").write_text("{}")
    launcher_dir = launcher_dir or install_standin(base / "bin")
    running = start_service(base, [launcher_dir, "/usr/bin", "/bin"],
                            flags=["--state-dir", str(base / "state"), "--token-file",
                                   str(token_file), *flags], token=TOKEN, wrapper=wrapper)
    running.play()
    return running


def start_service(tmp_path, path_dirs, extra_env=None, wrapper=(), flags=None,
                  address=("127.0.0.1", PORT), token=None, stop_timeout=0, **popen):
    """Starts dorvane in tmp_path with PATH made of path_dirs; wrapper, a command that ends by
    running the command after it, is put in front of dorvane's. flags are dorvane's flags; by
    default its history lives in tmp_path/state. stop_timeout is its --stop-timeout: by default a
    task still running when stop_service stops it is canceled and killed at once (a stand-in
    seldom obeys the cancel); None leaves the flag out. It is ready once address (host, port)
    takes connections; requests go there, with token if one is given. popen: more options of
    Popen."""
    if flags is None:
        flags = ["--state-dir", str(tmp_path / "state")]
    if stop_timeout is not None:
        flags = [*flags, "--stop-timeout", str(stop_timeout)]
    # Else the new service would fail to bind, and the test would talk to the old one.
    assert not _accepts(address), f"another service still listens at {address}"
    log_path = tmp_path / "service.log"
    standin_dir = tmp_path / "standin"
    standin_dir.mkdir(exist_ok=True)
    env = dict(os.environ, PATH=os.pathsep.join(map(str, path_dirs)),
               STANDIN_DIR=str(standin_dir), **(extra_env or {}))
    with open(log_path, "wb") as log:
        process = subprocess.Popen([*wrapper, binary("dorvane"), *flags], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, env=env, cwd=tmp_path, **popen)
    service = Service(process, log_path, standin_dir, address, token)

    def listening():
        if process.poll() is not None:
            raise AssertionError(f"dorvane exited with {process.returncode}: {service.log()}")
        return _accepts(address)
    wait_for(listening, what="dorvane to listen")
    return service


def _accepts(address):
    """Whether something takes connections at address."""
    try:
        socket.create_connection(address, timeout=1).close()
        return True
    except OSError:
        return False


# How long an orderly stop may take: past the service's 10 s --stop-timeout for a task that
# ignores its cancel; an idle service exits within a second.
STOP_SECONDS = 15


def stop_service(service, timeout=STOP_SECONDS):
    """Stops the service as its users do, with SIGTERM, unless it has exited already: it must
    exit 0 within timeout seconds, or it is killed and the test fails (its orderly stop hung).
    Under a sanitizer the stop's exit is where a leak is reported. Then no process of its tasks
    is left."""
    def stop(process):
        process.send_signal(signal.SIGTERM)
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            return f"dorvane had not exited {timeout} s after SIGTERM and was killed"
        return None if status == 0 else f"dorvane's stop exited with {status}"
    _end_service(service, stop)


def kill_service(service):
    """Kills the service with SIGKILL, as a crash ends it, and every process of its tasks."""
    def kill(process):
        process.kill()
        process.wait()
    _end_service(service, kill)


def _end_service(service, end):
    """Ends the service with end(process) if it still runs, then every process of its tasks; a
    failure end reports fails the test once that is done."""
    running = children(service.process.pid)
    launchers = running | {run["pid"] for run in service.runs()}
    failure = end(service.process) if service.process.poll() is None else None
    for pid in launchers:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    # A launcher started a moment ago may not lead its process group yet: it is killed by its pid
    # too (the service's children keep their pids until they are reaped).
    for pid in running:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    # Until they have exited, the killed task processes hold the task lock, which would keep the
    # next test's service from starting a task.
    for pid in launchers:
        wait_for(lambda: not group_alive(pid) and not (pid in running and process_alive(pid)),
                 what=f"the processes of task {pid} to end")
    remove_task_files(service.started, service.submitted)
    assert failure is None, f"{failure}; its log ends:\n" + "\n".join(service.entries()[-10:])


def process_alive(pid):
    """Whether process pid is there and not a zombie (which holds no descriptors any more)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """The ids of the child processes of pid that have not been reaped."""
    found = set()
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/children") as listed:
                found.update(int(child) for child in listed.read().split())
        except OSError:
            pass  # the thread has ended
    return found


def group_alive(pgid):
    """Whether a process of process group pgid is still there (zombies, which hold no
    descriptors any more, do not count)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def remove_task_files(since, bodies):
    """Removes the temporary task files made from bodies since then (time.time())."""
    first = int(since * 1000)
    for path in pathlib.Path("/tmp").glob("task-*.json"):
        ms = path.name[len("task-"):-len(".json")]
        try:
            if (ms.isdigit() and int(ms) >= first and not path.is_symlink()
                    and path.read_bytes() in bodies):
                path.unlink()
        except OSError:
            pass


def install_standin(directory):
    """Puts the stand-in launcher into directory as plorn.sollet.exe."""
    directory.mkdir(exist_ok=True)
    launcher = directory / "plorn.sollet.exe"
    launcher.write_text(f"#!{real_python3()}\n" + STANDIN.read_text())
    launcher.chmod(0o755)
    return directory


def fill_disk(directory):
    """A file of zeros in directory, written until its file system has no room left; returns it,
    for the test to make room again by removing it."""
    path = directory / "filler"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    try:
        while True:
            os.write(fd, bytes(1 << 16))
    except OSError as error:
        assert error.errno == errno.ENOSPC
    finally:
        os.close(fd)
    return path
