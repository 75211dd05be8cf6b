"""Load and concurrency: the real service, launcher and interpreter under many clients at once.

Measured figures are printed (pytest -s shows them) for docs/reliability.md.
"""
import asyncio
import json
import os
import pathlib
import random
import resource
import socket
import time
import uuid

import service_harness as harness
import watch
from clients import KeepAlive, query
from service_harness import PORT, ended, wait_for
from taskdoc import E, expression, print_block, task
from testlib import built_with

SUCCESS = b'{"status":"success"}\n'
NO_RUNNING_TASK = b'{"code":400,"message":"No running task","status":"error"}\n'

# Under ThreadSanitizer the service runs many times slower, and now and then every one of its
# replies waits 10-44 s at once, which the plain build never shows: there fewer clients and tasks
# still race every handler against the task readers, and only a reply that never comes counts.
TSAN = built_with("ENABLE_TSAN")

POLLERS = 50 if TSAN else 200   # clients polling /queryStatus all along
STORMERS = 10 if TSAN else 20   # clients sending /pause, /continue and /cancelTask-async
# Short tasks, run one after another. Which storm a task meets (of 4), whether it fails (every
# fifth) and how it is sent (every other) repeat every 20 tasks: each mix comes three times.
TASKS = 30 if TSAN else 60
POLL_PAUSE = 0.05    # seconds between two polls of one poller, on average
GIVE_UP = 60.0       # seconds after which a client stops waiting for a reply
STALL = GIVE_UP if TSAN else 5.0  # seconds: a reply that keeps its client waiting longer is a stall
TASK_LIMIT = 60.0    # seconds a task may take, pauses included

# The commands the storm clients send while task i is the current one: STORMS[i % 4]. Continue
# comes twice as often as pause, so that a task that reads commands is not kept paused for long.
STORMS = [(), ("/pause", "/continue", "/continue"), ("/cancelTask-async",),
          ("/pause", "/continue", "/continue", "/cancelTask-async")]


LIFETIME = str(pathlib.Path(__file__).with_name("lifetime.py"))


def load_task(i, journal):
    """Task i: a Print that notes its start in the journal (and has lifetime.py note the task
    process's lifetime there), then an expression that notes the end and, for every fifth task,
    fails. The root's id names the task in every status."""
    notes = f"{{'TASK': {i}, 'JOURNAL': {str(journal)!r}}}"
    start = (f"(__import__('runpy').run_path({LIFETIME!r}, {notes}), "
             f"orz.append_as_json([{i}, 'first block'], {str(journal)!r}), 'task {i}')[2]")
    end = f"orz.append_as_json([{i}, 'last block'], {str(journal)!r})"
    fails = i % 5 == 4
    doc = task(print_block(1, E(start)), expression(2, f"({end}, 1 / 0)" if fails else end),
               root_id=f"t{i}")
    expected = ({"blockNavigation": f"t{i}.2", "status": 4, "log": "division by zero"} if fails
                else {"blockNavigation": f"t{i}", "status": 0, "log": f"task {i}"})
    return doc, expected


class Load:
    """What the clients of one load run saw."""

    def __init__(self):
        self.done = asyncio.Event()
        self.storm = ()            # commands the storm clients send now
        self.problems = []         # every unexpected reply or failure, as text
        self.slowest = (0.0, "")   # seconds the service kept the slowest reply waiting, and what
        self.frozen = []           # (from, to) of each time this process itself could not run
        self.requests = 0
        self.polls = []            # per poller: (name, taskInfo) each time its reply changed
        self.cancels = []          # (sent, answered) of each accepted cancel
        self.pauses = []           # (sent, answered) of each pause
        self.tasks = []            # per task: name, expected, final taskInfo (None when the
                                   # next task was accepted before it was seen), submitted, seen
        self.labels = []           # every label sent
        self.refused = 0           # starts refused while a task lived

    def timed(self, what, reply):
        """Counts a reply and how long the service kept it waiting: its time less the time that
        this process was frozen meanwhile (on a busy machine), which is none of the service's
        doing."""
        self.requests += 1
        end, frozen = reply.sent + reply.seconds, 0.0
        for since, to in reversed(self.frozen):  # the latest first; older ones cannot overlap
            if to <= reply.sent:
                break
            frozen += max(0.0, min(to, end) - max(since, reply.sent))
        self.slowest = max(self.slowest, (reply.seconds - frozen, what))

    def reply(self, what, reply, expected):
        """Counts a reply and checks it is one of expected, (status, body) pairs; None: any
        body with status 200."""
        self.timed(what, reply)
        if (reply.status, reply.body) not in (expected or [(200, reply.body)]):
            self.problems.append(f"{what}: {reply.status} {reply.body[:200]!r}")

    async def client(self, role, *args):
        """Runs a client until the load is done; a failure is a problem, never an exception."""
        connection = KeepAlive(timeout=GIVE_UP)
        try:
            await connection.open()
            await role(connection, *args)
        except Exception as err:
            self.problems.append(f"{role.__name__}{args}: {err!r}")
        finally:
            await connection.close()

    async def heartbeat(self):
        """Notes each time the event loop of this process ran late by more than a tenth of a
        second."""
        last = time.monotonic()
        while not self.done.is_set():
            await asyncio.sleep(0.02)
            now = time.monotonic()
            if now - last > 0.1:
                self.frozen.append((last, now))
            last = now

    async def poller(self, connection, seen):
        last = None
        while not self.done.is_set():
            reply = await connection.request("/queryStatus", method="GET")
            self.reply("poll", reply, None)
            if reply.body != last:
                last = reply.body
                status = json.loads(reply.body)
                seen.append((status.get("taskName"), status["taskInfo"]))
            await asyncio.sleep(random.uniform(0.5, 1.5) * POLL_PAUSE)

    async def stormer(self, connection):
        while not self.done.is_set():
            if not self.storm:
                await asyncio.sleep(0.05)
                continue
            path = random.choice(self.storm)
            sent = time.monotonic()
            reply = await connection.request(path)
            if path == "/cancelTask-async":
                self.reply(path, reply, [(200, SUCCESS), (400, NO_RUNNING_TASK)])
                if reply.status == 200:
                    self.cancels.append((sent, time.monotonic()))
            else:
                self.reply(path, reply, [(200, b"")])
                if path == "/pause":
                    self.pauses.append((sent, time.monotonic()))
            await asyncio.sleep(random.uniform(0.1, 0.3))

    async def sequencer(self, connection, service, journal, on_task):
        try:
            await self._run_tasks(connection, service, journal, on_task)
        finally:
            self.done.set()

    async def _submit(self, connection, service, journal, i, early=False):
        """Asks the service to start task i; whether it was accepted. Early, while the task before
        it lives, the start must be refused (unless that task has just ended)."""
        doc, expected = load_task(i, journal)
        # Even tasks are files named to /runTask, odd ones documents sent to /runTaskJson under a
        # label (a new one each time: a refused document keeps its label).
        if i % 2 == 0:
            name = str(journal.parent / f"task-{i:03}.json")
            with open(name, "w") as file:
                json.dump(doc, file)
            path, body = "/runTask", json.dumps({"filename": name}).encode()
        else:
            name = f"/tmp/task-load-{uuid.uuid4().hex}-{i}.json"
            self.labels.append(name)
            path, body = "/runTaskJson", json.dumps({**doc, "label": name}).encode()
            service.submitted.add(body)
        submitted = time.monotonic()
        reply = await connection.request(path, body)
        refused = (400, harness.BUSY_REPLY)
        self.reply(f"task {i} {path}{' early' if early else ''}", reply,
                   [(200, SUCCESS), refused] if early else [(200, SUCCESS)])
        if (reply.status, reply.body) != (200, SUCCESS):
            if not early:
                raise AssertionError(f"task {i} was not accepted: {reply.status} {reply.body!r}")
            self.refused += 1
            return False
        self.storm = STORMS[i % 4]
        self.tasks.append({"name": name, "expected": expected, "submitted": submitted,
                           "early": early})
        return True

    async def _run_tasks(self, connection, service, journal, on_task):
        await self._submit(connection, service, journal, 0)
        tried = set()  # the states of the current task in which the next one was tried
        i = 0
        while i < TASKS:
            record = self.tasks[i]
            reply = await connection.request("/queryStatus", method="GET")
            self.reply("sequencer poll", reply, None)
            status = json.loads(reply.body)
            if status.get("taskName") != record["name"]:
                raise AssertionError(f"task {i} is not the current one: {status}")
            if not ended(status["taskInfo"]):
                if time.monotonic() - record["submitted"] > TASK_LIMIT:
                    raise AssertionError(f"task {i} did not end, last {status}")
                # A pause meant for the task before, taken by this one, is lifted, as the storm
                # for this one may have no continue.
                state = json.dumps(status["taskInfo"])
                if status["taskInfo"]["status"] == 2 and "/continue" not in STORMS[i % 4]:
                    self.reply("sequencer continue", await connection.request("/continue"),
                               [(200, b"")])
                # While the task lives, starting the next one must be refused: it is tried once in
                # every state the task is seen in (running each block, paused).
                if i + 1 < TASKS and (i, state) not in tried:
                    tried.add((i, state))
                    if await self._submit(connection, service, journal, i + 1, early=True):
                        # Accepted: the task had ended meanwhile, or the service let two run at
                        # once, which plausibility() tells from the tasks' lifetimes.
                        record.update(final=None, seen=time.monotonic())
                        on_task(i)
                        i += 1
                        continue
                await asyncio.sleep(0.02)
                continue
            record.update(final=status["taskInfo"], seen=time.monotonic())
            # The next task replaces this one's status: first some poller must have seen it.
            polled = (record["name"], status["taskInfo"])
            while not any(seen and seen[-1] == polled for seen in self.polls):
                if time.monotonic() - record["seen"] > STALL:
                    break  # plausibility() reports it
                await asyncio.sleep(0.01)
            on_task(i)
            i += 1
            if i < TASKS:
                await self._submit(connection, service, journal, i)


def plausibility(load, journal):
    """Every way in which what the clients saw does not fit what each task's run implies."""
    problems = []
    names = {record["name"]: i for i, record in enumerate(load.tasks)}
    for i, record in enumerate(load.tasks):
        final = record["final"]
        if final is None:
            continue  # replaced before anyone saw its end: its lifetime tells below
        if final["status"] == 3:
            # Canceled: by a cancel the service accepted while this task was current (one sent
            # for the task before may arrive when this one has started).
            ours = final["blockNavigation"].split(".")[0] == f"t{i}"
            if not (ours and current(record, load.cancels)):
                problems.append(f"task {i} canceled without a cancel: {final}")
        elif final != record["expected"]:
            problems.append(f"task {i} ended {final}, expected {record['expected']}")
        if not any((record["name"], final) in poller for poller in load.polls):
            problems.append(f"task {i}: no poller saw its final status {final}")

    for poller in load.polls:
        over = set()
        for name, info in poller:
            i = names.get(name)
            if i is None:
                continue  # the status before the first task
            if info["blockNavigation"] != "0" and info["blockNavigation"].split(".")[0] != f"t{i}":
                problems.append(f"task {i} showed another task's status {info}")
            if i in over and info != load.tasks[i]["final"]:
                problems.append(f"task {i} changed after its end: {info}")
            if ended(info):
                over.add(i)
            if info["status"] == 2 and not current(load.tasks[i], load.pauses):
                problems.append(f"task {i} paused without a pause: {info}")

    notes = {}
    for i, kind, *values in (json.loads(line) for line in journal.read_text().splitlines()):
        notes.setdefault(i, {}).setdefault(kind, []).append(values)
    for i, record in enumerate(load.tasks):
        if record["final"] and record["final"]["status"] in (0, 4):
            ran = [kind for kind in ("first block", "last block") if kind in notes.get(i, {})]
            if len(ran) != 2:
                problems.append(f"task {i} ran {ran} of its 2 journal blocks")
    problems += overlaps(notes)
    return problems


def current(record, commands):
    """Whether one of commands, (sent, answered) pairs, may have reached the task of record: it
    was answered after the task was submitted and sent before its end was seen."""
    return any(sent < record["seen"] and answered > record["submitted"]
               for sent, answered in commands)


def overlaps(notes):
    """No two tasks at once, from the lifetimes of their processes: each task's launcher began
    only after every earlier task had ended, that is had reported its end or, failing that,
    exited. (Some moments after its final status a task's process may still be there: the service
    takes the status for its end, and so does the client.)

    A task canceled before its first block has no notes, and is not looked at."""
    problems, ends = [], {}
    for i in sorted(notes):
        if "launched" not in notes[i]:
            continue
        (launcher, launched), = notes[i]["launched"]
        for j, end in ends.items():
            if launched < end:
                problems.append(f"task {i} (launcher {launcher}) began {end - launched:.3f} s "
                                f"before task {j} had ended")
        stops = notes[i].get("reported") or notes[i].get("exited")
        if stops is None:
            problems.append(f"task {i} neither reported its end nor exited")
        else:
            ends[i] = min(at for at, in stops)
    return problems


def test_pollers_and_command_storms_while_tasks_run_one_after_another(system, controller,
                                                                      tmp_path):
    # The controller answers the pause, resume and cancel requests of a task that obeys commands.
    pid = system.process.pid
    idle_threads = watch.idle_threads(pid)
    # Idle after the run: one descriptor more, the task lock that the service keeps from its first
    # task on.
    idle_fds = watch.descriptors(pid) + 1
    journal = tmp_path / "journal.jsonl"
    load = Load()
    rss = {}

    def on_task(i):
        if i + 1 in (10, TASKS):
            rss[i + 1] = watch.rss_kib(pid)
        if i + 1 == TASKS // 2:
            rss["threads under load"] = watch.threads(pid)

    async def run():
        load.polls = [[] for _ in range(POLLERS)]
        clients = [load.client(load.poller, seen) for seen in load.polls]
        clients += [load.client(load.stormer) for _ in range(STORMERS)]
        sequencer = load.client(load.sequencer, system, journal, on_task)
        await asyncio.gather(*clients, sequencer, load.heartbeat())

    started = time.monotonic()
    try:
        asyncio.run(run())
    finally:
        for label in load.labels:
            if os.path.lexists(label):
                os.unlink(label)
    seconds = time.monotonic() - started

    assert load.problems == []
    assert len(load.tasks) == TASKS
    assert load.slowest[0] < STALL, load.slowest
    assert plausibility(load, journal) == []
    entries = system.entries()
    for trouble in ["dorvane [plorn.sollet.exe bad status output]",
                    "dorvane [plorn.sollet.exe ended without a final status]",
                    "dorvane connection from"]:
        assert not [entry for entry in entries if entry.startswith(trouble)]

    # Afterwards: every connection thread and task reader gone, no child left, memory flat.
    wait_for(lambda: watch.threads(pid) == idle_threads, timeout=10, what="the threads to end")
    wait_for(lambda: watch.descriptors(pid) == idle_fds, timeout=10, what="idle descriptors")
    wait_for(lambda: not watch.children(pid), timeout=10, what="every child to be reaped")
    assert rss[TASKS] <= rss[10] + max(rss[10] // 10, 2048)

    finals = [record["final"]["status"] for record in load.tasks if record["final"]]
    print(f"\nload: {TASKS} tasks in {seconds:.1f} s ({finals.count(0)} completed, "
          f"{finals.count(3)} canceled, {finals.count(4)} aborted, "
          f"{sum(record['early'] for record in load.tasks)} started as soon as the one before "
          f"had ended; {load.refused} starts refused while a task lived), "
          f"{load.requests} requests, {len(load.cancels)} cancels accepted, "
          f"slowest reply {load.slowest[0] * 1000:.0f} ms "
          f"({load.slowest[1]}, {sum(to - since for since, to in load.frozen):.1f} s frozen), "
          f"{rss['threads under load']} threads under load, RSS {rss[10]} KiB after 10 tasks, "
          f"{rss[TASKS]} KiB after {TASKS}; idle again: {idle_threads} thread(s), {idle_fds} "
          f"descriptors")


IDLE_CONNECTIONS = 1000
IDLE_STATUS = b'{"taskInfo":{"blockNavigation":"0","status":1}}\n'


def test_idle_keep_alive_connections_leave_new_clients_served(tmp_path, system_path, write_task,
                                                              final_status):
    # The usual soft limit of a service on open descriptors, 1024, for the service; the test
    # itself needs one descriptor per connection and takes what it may.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    service = harness.start_service(tmp_path, system_path,
                                    wrapper=["prlimit", f"--nofile=1024:{hard}", "--"])
    pid = service.process.pid
    idle_threads = watch.idle_threads(pid)
    idle = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
            assert query(idle[-1]) == IDLE_STATUS
        threads, rss = watch.threads(pid), watch.rss_kib(pid)

        slowest = 0.0
        for _ in range(50):
            started = time.monotonic()
            assert service.request("/queryStatus").body == IDLE_STATUS
            slowest = max(slowest, time.monotonic() - started)
        assert slowest < 1.0
        assert service.run_task(write_task(task(print_block(1, "served"), root_id=0))).status == 200
        assert final_status(service) == {"blockNavigation": "0", "status": 0, "log": "served"}
        for connection in idle[::10]:  # the idle ones are still served too
            assert b'"log":"served"' in query(connection)
    finally:
        for connection in idle:
            connection.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    try:
        wait_for(lambda: watch.threads(pid) == idle_threads, timeout=20,
                 what="the connection threads to end")
    finally:
        harness.stop_service(service)
    print(f"\n{IDLE_CONNECTIONS} idle connections: {threads} threads, RSS {rss} KiB; new clients "
          f"answered within {slowest * 1000:.0f} ms")
