"""Benchmark 14: a fleet over MQTT. 20 dorvane instances, each in a network namespace of its own
(a veth pair to the benchmark's namespace) with a /tmp of its own, bridged to one mosquitto broker;
each runs short tasks of the real launcher (three PrintBp blocks, no robot needed; sent to
/runTaskJson) one after the other for 60 s. One subscriber (paho-mqtt) reads dorvane/+/events;
the broker is killed once in the middle and started again 2 s later.

Figures: events per second across the fleet; delivery latency p50/p99 from the event's time (taken
as the status line is read) to its arrival at the subscriber; seqs lost (every seq of every robot
from 1 to its last must arrive); the CPU time of each robot's bridge threads ("mqtt publish",
"mqtt commands", "mosquitto loop") in % of a core, beside the whole service's. The reference for
delivery is a fleet manager without the bridge: the same process polling /queryStatus of all 20
at 10 Hz meanwhile, and the status changes (a status event whose status, blockNavigation or log
differs from the robot's previous one) it never saw.
"""
import datetime
import http.client
import json
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time

from benchlib import Row, at_most_value, task, wait_for

ROBOTS = 20
SECONDS = 60
OUTAGE_SECONDS = 2
POLL_HZ = 10
PORT = 56790
BRIDGE_THREADS = {"mqtt publish", "mqtt commands", "mosquitto loop"}


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _ip(*argv):
    subprocess.run(["ip", *argv], check=True)


class _Broker:
    def __init__(self, directory):
        self.port = _free_port()
        self.conf = directory / "mosquitto.conf"
        self.conf.write_text(f"listener {self.port} 0.0.0.0\nallow_anonymous true\n"
                             "persistence false\nlog_dest none\nmax_queued_messages 100000\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto",
                                         "-c", str(self.conf)], stdin=subprocess.DEVNULL)
        wait_for(lambda: _listening("127.0.0.1", self.port), what="mosquitto to listen")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()


def _listening(host, port):
    try:
        socket.create_connection((host, port), timeout=1).close()
        return True
    except OSError:
        return False


def _private_tmp(*keep):
    """Shell commands that give a mount namespace a /tmp of its own (the service's fixed script
    directory and its task files by the millisecond, which 20 robots would share), with the
    directories of keep that lie under /tmp (the build tree of a clone there, this run's scratch
    directory) bound back into it from a bind of the old /tmp on /mnt."""
    inside = [path for path in keep if path.is_relative_to("/tmp")]
    if not inside:
        return "mount -t tmpfs tmpfs /tmp"
    steps = ["mount --bind /tmp /mnt", "mount -t tmpfs tmpfs /tmp"]
    for path in inside:
        stashed = pathlib.PurePosixPath("/mnt") / path.relative_to("/tmp")
        steps += [f"mkdir -p {shlex.quote(str(path))}",
                  f"mount --bind {shlex.quote(str(stashed))} {shlex.quote(str(path))}"]
    return " && ".join(steps)


class _Robot:
    """dorvane in network namespace bench-fleet-<n>, at 10.233.<n>.2."""

    def __init__(self, bench, n, broker_port):
        self.n = n
        self.name = f"robot-{n}"
        self.netns = f"bench-fleet-{n}"
        self.host = f"10.233.{n}.2"
        self.process = self.log = None
        _ip("netns", "add", self.netns)
        # Whatever fails from here on, the namespace goes: a later run could not add it again.
        try:
            _ip("link", "add", f"bfleet{n}", "type", "veth", "peer", "name", f"bfleet{n}p")
            _ip("link", "set", f"bfleet{n}p", "netns", self.netns)
            _ip("addr", "add", f"10.233.{n}.1/24", "dev", f"bfleet{n}")
            _ip("link", "set", f"bfleet{n}", "up")
            for argv in (("addr", "add", f"{self.host}/24", "dev", f"bfleet{n}p"),
                         ("link", "set", f"bfleet{n}p", "up"), ("link", "set", "lo", "up")):
                _ip("netns", "exec", self.netns, "ip", *argv)
            state = bench.tmp / f"fleet-state-{n}"
            self.log = open(bench.tmp / f"fleet-{n}.log", "ab")
            # ip netns exec, unshare and sh all exec the next: the pid is dorvane's.
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", self.netns, "unshare", "-m", "sh", "-c",
                 _private_tmp(bench.build, bench.tmp) + ' && exec "$@"', "sh",
                 str(bench.bin / "dorvane"),
                 f"--state-dir={state}", f"--lock-file={state}/task.lock",
                 "--mqtt", f"mqtt://10.233.{n}.1:{broker_port}", "--robot-id", self.name],
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=bench.env())
            wait_for(lambda: _listening(self.host, PORT), what=f"{self.name} to listen")
        except BaseException:
            self.close()
            raise

    def request(self, method, path, body=None, connection=None):
        own = connection is None
        connection = connection or http.client.HTTPConnection(self.host, PORT, timeout=10)
        try:
            connection.request(method, path, body=body)
            reply = connection.getresponse()
            return reply.status, reply.read()
        finally:
            if own:
                connection.close()

    def thread_cpu(self):
        """(CPU seconds of the bridge's threads, of the whole service)."""
        tick = 100.0
        bridge = 0.0
        task_dir = f"/proc/{self.process.pid}/task"
        try:
            for tid in os.listdir(task_dir):
                with open(f"{task_dir}/{tid}/stat") as stat:
                    text = stat.read()
                name = text[text.index("(") + 1:text.rindex(")")]
                fields = text.rpartition(")")[2].split()
                if name in BRIDGE_THREADS:
                    bridge += (int(fields[11]) + int(fields[12])) / tick
            with open(f"/proc/{self.process.pid}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
            return bridge, (int(fields[11]) + int(fields[12])) / tick
        except OSError:
            return bridge, 0.0

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        subprocess.run(["ip", "netns", "del", self.netns], check=False)
        if self.log is not None:
            self.log.close()


class _Subscriber:
    def __init__(self, port):
        import paho.mqtt.client as paho
        self.lock = threading.Lock()
        self.seqs = {}
        self.latencies = []
        self.changes = {}  # robot: status changes, from its status events in seq order
        self.last = {}
        self.client = paho.Client(client_id="bench-fleet", clean_session=True)
        self.client.reconnect_delay_set(min_delay=0.05, max_delay=0.1)
        self.client.on_connect = lambda c, *_: c.subscribe("dorvane/+/events", qos=1)
        self.client.on_message = self._received
        self.client.connect_async("127.0.0.1", port, keepalive=5)
        self.client.loop_start()

    def _received(self, client, userdata, message):
        now = time.time()
        robot = message.topic.split("/")[1]
        event = json.loads(message.payload)
        at = datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00")).timestamp()
        with self.lock:
            seen = self.seqs.setdefault(robot, {})
            if event["seq"] in seen:
                return
            seen[event["seq"]] = event
            self.latencies.append(now - at)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def _status_changes(events):
    """The status changes among a robot's events: (taskId, status, blockNavigation, log) that
    differ from the status event before."""
    changes, last = 0, None
    for seq in sorted(events):
        event = events[seq]
        if event["kind"] != "status":
            continue
        key = (event["taskId"], event["status"], event["blockNavigation"], event.get("log"))
        if key != last:
            changes += 1
        last = key
    return changes


def _drive(robot, document, deadline):
    """Starts the task again and again, sent with the request: the robot keeps it as a task file
    in its own /tmp."""
    while time.monotonic() < deadline:
        try:
            status, _ = robot.request("POST", "/runTaskJson", document)
        except OSError:
            status = 0
        time.sleep(1.0 if status == 200 else 0.1)


def _poll(robots, deadline, seen):
    connections = {r.name: http.client.HTTPConnection(r.host, PORT, timeout=5) for r in robots}
    last = {}
    tick = time.monotonic()
    while tick < deadline:
        for robot in robots:
            try:
                _, body = robot.request("GET", "/queryStatus", connection=connections[robot.name])
            except (OSError, http.client.HTTPException):
                connections[robot.name] = http.client.HTTPConnection(robot.host, PORT, timeout=5)
                continue
            info = json.loads(body).get("taskInfo")
            if info and info != last.get(robot.name):
                last[robot.name] = info
                if info.get("blockNavigation") is not None:
                    seen[robot.name] = seen.get(robot.name, 0) + 1
        tick += 1 / POLL_HZ
        time.sleep(max(0.0, tick - time.monotonic()))


def _percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else 0.0


def run(bench):
    say = [{"id": i, "name": f"say{i}", "blockType": "PrintBp",
            "inputParams": {"message": {"type": "Simple", "value": f"hello {i}"}}}
           for i in (1, 2, 3)]
    document = json.dumps(task(*say))
    broker = _Broker(bench.tmp)
    broker.start()
    robots = []
    subscriber = None
    try:
        for n in range(1, ROBOTS + 1):
            robots.append(_Robot(bench, n, broker.port))
        subscriber = _Subscriber(broker.port)
        time.sleep(2)  # every bridge connected
        cpu_before = {r.name: r.thread_cpu() for r in robots}
        start = time.monotonic()
        deadline = start + SECONDS
        polled = {}
        workers = [threading.Thread(target=_drive, args=(r, document, deadline)) for r in robots]
        workers.append(threading.Thread(target=_poll, args=(robots, deadline, polled)))
        for worker in workers:
            worker.start()
        time.sleep(SECONDS / 2)
        broker.kill()
        time.sleep(OUTAGE_SECONDS)
        broker.start()
        for worker in workers:
            worker.join()
        # Every robot's last task ends, and its bridge catches up.
        time.sleep(10)
        elapsed = time.monotonic() - start
        cpu_after = {r.name: r.thread_cpu() for r in robots}
        last_seq = {}
        for robot in robots:
            _, body = robot.request("GET", "/api/tasks?limit=1")
            tasks = json.loads(body)["tasks"]
            last_seq[robot.name] = 0
            if tasks:
                _, body = robot.request("GET", f"/api/tasks/{tasks[0]['id']}/events?limit=1000")
                last_seq[robot.name] = max(e["seq"] for e in json.loads(body)["events"])
        with subscriber.lock:
            seqs = {name: dict(events) for name, events in subscriber.seqs.items()}
            latencies = list(subscriber.latencies)
        lost = sum(len(set(range(1, last_seq[r.name] + 1)) - set(seqs.get(r.name, {})))
                   for r in robots)
        delivered = sum(len(events) for events in seqs.values())
        changes = sum(_status_changes(events) for events in seqs.values())
        missed = max(0, changes - sum(polled.values()))
        bridge_cpu = [cpu_after[r.name][0] - cpu_before[r.name][0] for r in robots]
        service_cpu = [cpu_after[r.name][1] - cpu_before[r.name][1] for r in robots]
    finally:
        if subscriber:
            subscriber.close()
        for robot in robots:
            robot.close()
        broker.kill()
    per_robot = 100 / elapsed / len(robots)
    return [
        Row(14, f"fleet of {ROBOTS}: events/s through the broker (ref: events kept)", "events/s",
            delivered / SECONDS, sum(last_seq.values()) / SECONDS),
        Row(14, "seqs lost, broker killed once (ref: seqs kept)", "seqs", lost,
            sum(last_seq.values()), at_most_value(0, "seqs")),
        Row(14, "delivery latency p50 (ref: p99)", "ms", _percentile(latencies, 0.5) * 1000,
            _percentile(latencies, 0.99) * 1000),
        Row(14, f"status changes missed polling /queryStatus at {POLL_HZ} Hz (ref: changes)",
            "changes", missed, changes),
        Row(14, "bridge threads' CPU per robot (ref: the whole service's)", "% core",
            sum(bridge_cpu) * per_robot, sum(service_cpu) * per_robot),
    ]
