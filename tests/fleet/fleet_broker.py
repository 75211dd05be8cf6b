"""A real mosquitto broker for a test, and a subscriber to one robot's topics (paho-mqtt)."""
import json
import os
import shutil
import signal
import socket
import subprocess
import threading
import time

import paho.mqtt.client as paho

ROBOT = "r1"  # the robot id of the bridged service in the tests

from service_harness import wait_for


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Broker:
    """mosquitto -c <dir>/mosquitto.conf, listening on 127.0.0.1:<port> with no persistence."""

    def __init__(self, directory, port=None, extra=()):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port or free_port()
        self.process = None
        self.conf = self.dir / "mosquitto.conf"
        self.conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                             "persistence false\nlog_dest stderr\n" +
                             "".join(f"{line}\n" for line in extra))

    def start(self):
        with open(self.dir / "mosquitto.log", "ab") as log:
            self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto",
                                             "-c", str(self.conf)],
                                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)

        def listening():
            if self.process.poll() is not None:
                log = (self.dir / "mosquitto.log").read_text()
                raise AssertionError(f"mosquitto exited: {log}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, what="mosquitto to listen")

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()


class Watcher:
    """Subscribes to what a robot publishes under dorvane/<robot>/ at QoS 1 (not to its commands,
    which would come back to their sender), keeps every message, and resubscribes at once
    whenever the broker comes back."""

    LEAVES = ("events", "state", "online", "replies")
    LARGE = 1 << 20  # paho copies a message over and over while it sends it

    def __init__(self, port, robot, user=None, password=None):
        self.port = port
        self.prefix = f"dorvane/{robot}/"
        self.lock = threading.Lock()
        self.messages = []  # (topic leaf, payload, retained)
        self.client = paho.Client(client_id=f"watcher-{os.getpid()}-{time.monotonic_ns()}")
        self.subscribed = threading.Event()  # the broker has taken the subscription once
        self.client.on_connect = self._connected
        self.client.on_subscribe = lambda *_: self.subscribed.set()
        self.client.on_message = self._received
        self.client.reconnect_delay_set(min_delay=0.1, max_delay=0.2)
        self.login = []  # mosquitto_pub's options for the same user
        if user:
            self.client.username_pw_set(user, password)
            self.login = ["-u", user, "-P", password]

    def __enter__(self):
        self.client.connect_async("127.0.0.1", self.port, keepalive=5)
        self.client.loop_start()
        return self

    def __exit__(self, *exc):
        self.client.disconnect()
        self.client.loop_stop()

    def _connected(self, client, userdata, flags, rc):
        client.subscribe([(self.prefix + leaf, 1) for leaf in self.LEAVES])

    def _received(self, client, userdata, message):
        with self.lock:
            self.messages.append((message.topic.removeprefix(self.prefix), message.payload,
                                  bool(message.retain)))

    def on(self, leaf):
        with self.lock:
            return [m for m in self.messages if m[0] == leaf]

    def events(self):
        return [json.loads(payload) for _, payload, _ in self.on("events")]

    def until_event(self, condition, timeout=10.0):
        """The events so far, once one of them meets condition."""
        return wait_for(lambda: any(map(condition, self.events())) and self.events(), timeout,
                        "an event")

    def wait_retained(self, leaf, payload, timeout=10.0):
        wait_for(lambda: any(m[1] == payload for m in self.on(leaf)), timeout,
                 f"{leaf} {payload!r}, got {self.on(leaf)}")

    def send(self, payload, retain=False):
        """Publishes a command; gives paho's MessageInfo (wait_for_publish: the broker has it).
        A large one goes through mosquitto_pub, which has given it to the broker on return."""
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        if len(payload) > self.LARGE and not retain:
            subprocess.run(["mosquitto_pub", "-p", str(self.port), "-t", self.prefix + "commands",
                            "-q", "1", "-s", *self.login], input=payload, check=True,
                           timeout=60)
            return None
        return self.client.publish(self.prefix + "commands", payload, qos=1, retain=retain)

    def replies(self, request_id):
        """The replies to request_id so far, parsed, in the order they arrived."""
        return [reply for reply in (json.loads(p) for _, p, _ in self.on("replies"))
                if reply.get("requestId") == request_id]

    def reply(self, request_id, timeout=10.0):
        return wait_for(lambda: self.replies(request_id) and self.replies(request_id)[0],
                        timeout, f"the reply to {request_id!r}")

    def wait_replies(self, request_id, count, timeout=10.0):
        """The first count replies to request_id, once they have arrived."""
        return wait_for(lambda: len(self.replies(request_id)) >= count and
                        self.replies(request_id)[:count], timeout,
                        f"{count} replies to {request_id!r}, got {self.replies(request_id)}")

    def command(self, payload, request_id, timeout=10.0):
        self.send(payload)
        return self.reply(request_id, timeout)


def fresh_subscriber(port, robot, leaf, timeout=5.0):
    """The retained message a new subscriber gets on leaf."""
    with Watcher(port, robot) as late:
        wait_for(lambda: late.on(leaf), timeout, f"retained {leaf}")
        return late.on(leaf)[0]
