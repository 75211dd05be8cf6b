"""Following a task with dorvanectl: the redrawn status line on a terminal, plain lines in a
pipe, the exit status by outcome, Ctrl-C, and a dropped connection resumed without a lost line."""
import json
import re
import signal
import socket
import subprocess
import threading

import pytest

import service_harness as harness
from ctl_runs import EXAMPLES, ctl_env, interrupt, run_ctl, run_on_terminal
from taskdoc import E, block, print_block, task
from testlib import binary

CLEAR = "\r\x1b[K"
SPINNER = "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏"

# Six log lines, a second apart: time enough to cut a connection between two of them.
SLOW = task(block(1, "SetTaskVariableBp", "init", varName="n", varValue=0),
            block(2, "RepeatNumBp", "loop", {"true": [
                print_block(3, E("'line %d' % (n := n + 1)"), "say"),
                block(4, "DelayBp", "wait", timeMillis=1000)]}, num=6),
            variables=["n"], root_id=0)
SLOW_LINES = [f"line {n}" for n in range(1, 7)]


def test_a_terminal_shows_the_task_moving_through_its_blocks_live(system, controller):
    ran = run_on_terminal("run", EXAMPLES / "robot.json", env={"NO_COLOR": "1"})
    assert ran.status == 0, ran
    # The status line is redrawn in place: cleared, then spinner, elapsed time, status word,
    # the block path by names and the blocks visited of the blocks in the tree.
    redraws = re.findall(r"\r\x1b\[K([" + SPINNER + r"]) (\d+:\d\d) (\w+)  ([^\r\n]*?)  "
                         r"(\d+)/(\d+) blocks", ran.out)
    assert {path for *_, path, _, _ in redraws} >= {
        "root › lampOn", "root › goToStation", "root › settle", "root › where"}
    # The task's last report says completed, just before its end.
    assert {word for _, _, word, *_ in redraws} == {"running", "completed"}
    assert {total for *_, total in redraws} == {"9"}
    assert len({spin for spin, *_ in redraws}) > 1, "the spinner never turned"
    # The log line is printed above the status line: the line is cleared, the text written on
    # its own line, then the status line drawn again below it.
    assert re.search(re.escape(CLEAR) + r"at x=\S+ y=\S+, heading \S+ rad\r?\n", ran.out), ran
    assert re.search(re.escape(CLEAR) + r"task 1 \(robot\.json\) completed after 0:\d\d\r?\n$",
                     ran.out), ran
    assert "\x1b[3" not in ran.out, "NO_COLOR still colored"
    # Colors on a terminal without NO_COLOR.
    colored = run_on_terminal("follow", "1")
    assert "\x1b[32mtask 1 (robot.json) completed" in colored.out and colored.status == 0


def test_a_pipe_gets_plain_lines_only(system):
    task_id = harness.submit_document(system, SLOW)
    ran = run_ctl("follow", task_id)
    assert ran.status == 0, ran
    assert ran.out.splitlines() == SLOW_LINES
    assert "\x1b" not in ran.out + ran.err and "\r" not in ran.out + ran.err


ABORTS = task(print_block(1, "before"), block(2, "PrintBp", "broken", message=E("1 / 0")))
CANCELED = task(print_block(1, "before"), block(2, "DelayBp", "wait", timeMillis=20000))


@pytest.mark.parametrize("document, cancel, status, err", [
    (task(print_block(1, "fine")), False, 0, r"task 1 \(task\.json\) completed after"),
    (ABORTS, False, 4, r"task 1 \(task\.json\) aborted after 0:0\d: .*division by zero"),
    (CANCELED, True, 3, r"task 1 \(task\.json\) canceled after"),
])
def test_the_exit_status_says_how_the_task_ended(system, tmp_path, document, cancel, status,
                                                 err):
    path = tmp_path / "task.json"
    path.write_text(json.dumps(document))
    process = subprocess.Popen([binary("dorvanectl"), "run", path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=ctl_env())
    assert process.stdout.readline() == "before\n" or not cancel
    if cancel:
        assert run_ctl("cancel").out == "asked task 1 to cancel\n"
    out, errors = process.communicate(timeout=60)
    assert process.returncode == status, (out, errors)
    assert re.search(err, errors), errors


@pytest.mark.parametrize("flags, keeps_running", [([], True), (["--cancel-on-exit"], False)])
def test_ctrl_c_stops_following_and_leaves_the_task_running_unless_asked(
        system, flags, keeps_running):
    harness.submit_document(system, CANCELED)
    process = subprocess.Popen([binary("dorvanectl"), "follow", *flags], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=ctl_env())
    assert process.stdout.readline() == "before\n"
    interrupt(process)
    out, err = process.communicate(timeout=20)
    assert process.returncode == 130, (out, err)
    if keeps_running:
        assert err.endswith("task 1 keeps running (dorvanectl cancel stops it)\n")
        assert run_ctl("status").out.startswith("task 1 running for ")
        assert run_ctl("pause").out == "asked task 1 to pause\n"
        harness.wait_for(lambda: run_ctl("status").out.startswith("task 1 paused"), timeout=10)
        assert run_ctl("continue").out == "asked task 1 to continue\n"
    else:
        assert err.endswith("stopped following; canceled task 1\n")
        assert harness.ended_record(system, 1)["status"] == 3


class CuttingProxy:
    """A TCP proxy from a port of 127.0.0.1 to the service that records what clients send and
    can cut every open connection at once (the service sees its client go, the client a
    dropped connection), and refuse connections for a while, as a service that is down does."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = b""
        self.open = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", harness.PORT))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open.append((client, upstream))
            threading.Thread(target=self._pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(upstream, client, False),
                             daemon=True).start()

    def _pump(self, source, target, record):
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                data = b""
            if not data:
                for sock in (source, target):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
                return
            if record:
                with self.lock:
                    self.sent += data
            try:
                target.sendall(data)
            except OSError:
                return

    def cut(self):
        with self.lock:
            pairs, self.open = self.open, []
        for pair in pairs:
            for sock in pair:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
        return len(pairs)

    def refuse(self):
        """Cuts every connection and takes no more until accept_again."""
        # A listener closed while a thread waits in accept would go on listening: shut down
        # first, which ends the accept.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.cut()

    def accept_again(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))
        threading.Thread(target=self._accept, args=(self.listener,), daemon=True).start()

    def close(self):
        self.refuse()


def test_a_dropped_connection_resumes_without_losing_a_line(system, tmp_path):
    proxy = CuttingProxy()
    try:
        task_id = harness.submit_document(system, SLOW)
        token = tmp_path / "token"
        token.write_text("s3cret-token\n")
        token.chmod(0o600)
        process = subprocess.Popen(
            [binary("dorvanectl"), "--url", f"http://127.0.0.1:{proxy.port}", "--token-file",
             token, "follow", str(task_id)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ctl_env())
        lines = [process.stdout.readline(), process.stdout.readline()]
        # Cut while the task goes on: the lines in between come from the history on resuming.
        assert proxy.cut() >= 1
        out, err = process.communicate(timeout=60)
        lines += out.splitlines(keepends=True)
        assert process.returncode == 0, (lines, err)
        assert [line.rstrip("\n") for line in lines] == SLOW_LINES
        assert re.search(r"resuming after event \d+", err), err
        # Every request carried the token, and nothing printed it.
        sent = proxy.sent.decode(errors="replace")
        requests = sent.count(" HTTP/1.1\r\n")
        assert requests >= 4 and sent.count("Authorization: Bearer s3cret-token\r\n") == requests
        assert "Last-Event-ID: " in sent
        assert "s3cret-token" not in "".join(lines) + err
    finally:
        proxy.close()


def read_events_until(process, condition):
    """The JSON lines dorvanectl --json has written, up to the first event that meets condition."""
    events = []
    while not events or not condition(events[-1]):
        line = process.stdout.readline()
        assert line, f"dorvanectl ended before; it wrote {events}"
        events.append(json.loads(line))
    return events


def follow_json(url, task_id):
    return subprocess.Popen([binary("dorvanectl"), "--url", url, "--json", "follow", str(task_id)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=ctl_env())


@pytest.mark.parametrize("refused", [False, True], ids=["direct", "refused while down"])
def test_following_carries_on_across_a_restart_of_the_service(tmp_path, system_path, refused):
    """The service stops (SIGTERM), which cancels the task, and starts again on the same state
    directory. Through the proxy the follower cannot reach it meanwhile: its stream ends, its
    tries are refused, and another task runs and ends before it is let through. Either way it
    tells the task's whole story once, in order, up to its end as the history has it."""
    service = harness.start_service(tmp_path, system_path)
    proxy = CuttingProxy() if refused else None
    process = None
    try:
        task_id = harness.submit_document(service, SLOW)
        url = f"http://127.0.0.1:{proxy.port if proxy else harness.PORT}"
        process = follow_json(url, task_id)
        seen = read_events_until(process, lambda event: event.get("log") == "line 2")
        if proxy:
            proxy.refuse()
        service.process.send_signal(signal.SIGTERM)
        assert service.process.wait(timeout=30) == 0
        harness.stop_service(service)
        service = harness.start_service(tmp_path, system_path)
        if proxy:
            other = harness.submit_document(service, task(print_block(1, "another task")))
            assert harness.ended_record(service, other)["status"] == 0
            proxy.accept_again()
        out, err = process.communicate(timeout=60)
        seen += [json.loads(line) for line in out.splitlines()]
        assert process.returncode == 3, (seen, err)
        history = service.request(f"/api/tasks/{task_id}/events?after=0&limit=1000",
                                  method="GET").json()["events"]
        assert seen == history, err
        assert (seen[-1]["kind"], seen[-1]["status"]) == ("ended", 3)
        if proxy:
            assert re.search(r"connect: Connection refused; retrying\n(.|\n)*"
                             r"the event stream is back\n", err), err
    finally:
        if process and process.poll() is None:
            process.kill()
        if proxy:
            proxy.close()
        harness.stop_service(service)


def test_ctrl_c_ends_following_while_the_service_is_out_of_reach(system):
    proxy = CuttingProxy()
    process = None
    try:
        task_id = harness.submit_document(system, SLOW)
        process = follow_json(f"http://127.0.0.1:{proxy.port}", task_id)
        read_events_until(process, lambda event: event.get("log") == "line 1")
        proxy.refuse()
        for line in process.stderr:
            if line.endswith("Connection refused; retrying\n"):
                break
        else:
            raise AssertionError(f"dorvanectl ended with {process.wait()} without retrying")
        # Between its tries to reach the service again: Ctrl-C ends them, and following.
        interrupt(process)
        out, err = process.communicate(timeout=20)
        assert process.returncode == 130, err
        assert err.endswith(f"stopped following; task {task_id} keeps running "
                            "(dorvanectl cancel stops it)\n"), err
    finally:
        if process and process.poll() is None:
            process.kill()
        proxy.close()
