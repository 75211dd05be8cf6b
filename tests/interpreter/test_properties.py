"""Properties that hold for any input the interpreter meets, checked with Hypothesis: status
report lines for any texts, controller replies of any bytes, task files of any JSON.

Each property tries a bounded number of examples so that the suite stays quick; found problems
stay below as explicit examples.
"""
import json
import select
import shutil
import socket
import struct
import subprocess
import tracemalloc
from unittest import mock

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from testlib import ROOT, real_python3

LIMIT = 65535  # bytes of a status report line, line feed included
QUICK = settings(deadline=None, database=None,
                 suppress_health_check=[HealthCheck.function_scoped_fixture,
                                        HealthCheck.too_slow])

# Texts short and long: long ones repeat a short piece, which is cheap to make and to shrink.
TEXTS = st.text() | st.builds(lambda piece, times: piece * times,
                              st.text(min_size=1, max_size=4), st.integers(1, 40000))


# -- Status report lines -------------------------------------------------------------------------

@settings(QUICK, max_examples=200)
@given(code=st.sampled_from([0, 1, 2, 3, 4, -1]), navigation=TEXTS, log=st.none() | TEXTS)
@example(code=1, navigation="1." * 40000, log=None)  # a breadcrumb too long for a line
@example(code=4, navigation="é" * 11000, log="x" * 70000)
def test_status_line_is_one_ascii_line_within_the_limit_that_reads_back(zel_sollet, code,
                                                                       navigation, log):
    line = zel_sollet.status_line(code, navigation, log)
    assert line.isascii() and "\n" not in line and "\r" not in line
    assert len(line) + 1 <= LIMIT

    report = json.loads(line)
    assert list(report) == ["status", "blockNavigation"] + ([] if log is None else ["log"])
    assert report["status"] == code
    written = {"status": code, "blockNavigation": navigation}
    if log is not None:
        written["log"] = log
    if len(json.dumps(written)) + 1 <= LIMIT:
        assert report == written
    else:
        # Cut texts keep their start and say that they were cut.
        for key, value in written.items():
            shown = report[key]
            assert shown == value or (shown.endswith("...") and value.startswith(shown[:-3]))


# -- Controller replies --------------------------------------------------------------------------

FRAME = struct.Struct(">BBHIHHHBB")


def reply_frame(garbage, announced, skip, body, trailing):
    """Bytes a controller may send: garbage, a frame header announcing `announced` body bytes
    and a skip count, the body as far as it goes, and trailing bytes."""
    header = FRAME.pack(0x5A, 0x02, 0, len(body) if announced is None else announced, 0, 0, skip,
                        0, 0)
    return garbage + header + body + trailing


JSON_TEXTS = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda inner: st.lists(inner) | st.dictionaries(st.text(), inner),
    max_leaves=10).map(lambda value: json.dumps(value).encode())
REPLIES = st.binary(max_size=64) | st.builds(
    reply_frame,
    garbage=st.binary(max_size=8),
    announced=st.none() | st.integers(0, 2**32 - 1),
    skip=st.integers(0, 0xFFFF) | st.integers(0, 4),
    body=st.binary(max_size=64) | JSON_TEXTS | st.sampled_from([b"[" * 10000, b"\xef\xbb\xbf{}"]),
    trailing=st.binary(max_size=8))


class ControllerTime:
    """The client's time during one exchange: it moves only while the client waits for bytes."""

    def __init__(self):
        self.now = 0.0

    def monotonic(self):
        return self.now


class TimedConnection:
    """The client's end of a connection, on ControllerTime: a receive that finds no byte waiting
    takes its whole time limit and times out; with a trickle, each byte takes `step` seconds
    to come (and a receive gets one byte at a time)."""

    def __init__(self, sock, clock, step):
        self.sock, self.clock, self.step = sock, clock, step
        self.timeout = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def settimeout(self, seconds):
        self.timeout = seconds

    def sendall(self, data):
        self.sock.sendall(data)

    def recv(self, count):
        assert self.timeout is not None, "the client waits without a time limit"
        if select.select([self.sock], [], [], 0)[0] and self.step <= self.timeout:
            self.clock.now += self.step
            return self.sock.recv(1 if self.step else count)
        self.clock.now += self.timeout
        raise socket.timeout("timed out")


def exchange(zel_rpc, monkeypatch, reply, hold, step):
    """get_response against a controller that answers with the bytes reply, then closes its side
    of the connection or, with hold, keeps it open; each byte takes step seconds to come. Gives
    (outcome, seconds of the client's time, peak memory)."""
    clock = ControllerTime()
    monkeypatch.setattr(zel_rpc, "time", clock)
    ours, theirs = socket.socketpair()
    with ours, theirs:
        theirs.sendall(reply)
        if not hold:
            theirs.shutdown(socket.SHUT_WR)
        connection = TimedConnection(ours, clock, step)
        tracemalloc.start()
        try:
            with mock.patch.object(socket, "create_connection", lambda *args, **kwargs: connection):
                outcome = zel_rpc.ZEL_RPC_Request(ip_addr="controller", port=19204,
                                                  rpc_code=1100).get_response()
        except Exception as error:  # noqa: BLE001  (the property is about which kinds come out)
            outcome = error
        finally:
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    return outcome, clock.now, peak


LIMIT_SECONDS = 0.125  # a binary fraction, as are the steps: times add up exactly


@settings(QUICK, max_examples=100)
@given(reply=REPLIES, hold=st.booleans(), step=st.sampled_from([0, LIMIT_SECONDS / 8]))
@example(reply=reply_frame(b"", 2**32 - 1, 0, b"{}", b""), hold=False, step=0)  # 4 GiB announced
@example(reply=reply_frame(b"", None, 0, b'{"a": 1}', b""), hold=False, step=LIMIT_SECONDS / 8)
def test_any_reply_gives_a_value_or_a_clean_error_in_time(zel_rpc, monkeypatch, reply, hold,
                                                          step):
    limit = LIMIT_SECONDS
    monkeypatch.setattr(zel_rpc, "REPLY_TIME_LIMIT", limit)
    outcome, seconds, peak = exchange(zel_rpc, monkeypatch, reply, hold, step)

    # The limit holds for the whole exchange, however slowly the bytes come.
    assert seconds <= limit
    # Memory follows the bytes that arrived, never the length a header announces.
    assert peak < 1_000_000 + 20 * len(reply)
    if not isinstance(outcome, Exception):
        return
    # The block that asked ends the task aborted with this text: it must say what went wrong.
    assert str(outcome)
    # Connection trouble, time-outs and undecodable replies; a reply nested too deeply for the
    # JSON decoder says so too.
    assert isinstance(outcome, (ConnectionError, TimeoutError, ValueError, RecursionError)), \
        repr(outcome)
    if isinstance(outcome, (ConnectionError, TimeoutError)):
        assert "controller controller:19204" in str(outcome)
    if hold and isinstance(outcome, TimeoutError):
        assert seconds >= limit


# -- Task files ----------------------------------------------------------------------------------

BLOCK_KEYS = ["id", "name", "blockType", "inputParams", "children", "disabled", "rootBlock",
              "taskVariables", "default", "true", "false", "type", "value"]
JSON_SCALARS = (st.none() | st.booleans() | st.integers() | st.floats(allow_nan=True) | st.text()
                | st.sampled_from(["RootBp", "IfBp", "WhileBp", "PrintBp", "RepeatNumBp",
                                   "__dict__", "__class__", ""]))
DOCUMENTS = st.recursive(
    JSON_SCALARS,
    lambda inner: st.lists(inner, max_size=4)
    | st.dictionaries(st.sampled_from(BLOCK_KEYS) | st.text(max_size=3), inner, max_size=6),
    max_leaves=30)
TASKS = st.fixed_dictionaries({"rootBlock": DOCUMENTS},
                              optional={"taskVariables": DOCUMENTS}) | DOCUMENTS


@pytest.fixture(scope="module")
def package_dir(tmp_path_factory):
    """One copy of the interpreter package as <tmp>/scripts for the whole module."""
    target = tmp_path_factory.mktemp("properties") / "scripts"
    shutil.copytree(ROOT / "interpreter", target, ignore=shutil.ignore_patterns("__pycache__"))
    return target


BLOCK_TYPES = ["RootBp", "IfBp", "WhileBp", "PrintBp", "RepeatNumBp", "DelayBp", "FooBp", ""]
FALSY = st.sampled_from([False, None, 0, 0.0, "", [], {}])
# Blocks that load, by construction: an id and a block type, optional members of the right kinds,
# and under each label an array (or an empty object or text) of such blocks and of disabled
# objects, which may hold anything at all.
BLOCKS = st.deferred(lambda: st.fixed_dictionaries(
    {"id": JSON_SCALARS, "blockType": st.sampled_from(BLOCK_TYPES) | st.text(max_size=3)},
    optional={"name": st.text(max_size=4), "inputParams": DOCUMENTS, "disabled": FALSY,
              "children": st.dictionaries(st.text(max_size=3), LABELS, max_size=3)}))
DISABLED = st.builds(lambda extra, flag: {**extra, "disabled": flag},
                     st.dictionaries(st.sampled_from(BLOCK_KEYS), DOCUMENTS, max_size=3),
                     JSON_SCALARS.filter(bool) | st.just([0]))
LABELS = st.lists(BLOCKS | DISABLED, max_size=3) | st.sampled_from([{}, ""])
VALID_TASKS = st.fixed_dictionaries(
    {"rootBlock": BLOCKS},
    optional={"taskVariables": st.lists(st.fixed_dictionaries({"name": st.text(max_size=3)}),
                                        max_size=3),
              "label": DOCUMENTS})


def file_shape(block_obj):
    """(id, block type, [(label, [shape of each block that is not disabled])]) of a block object.
    """
    labels = block_obj.get("children", {})
    return (block_obj["id"], block_obj["blockType"],
            [(label, [file_shape(child) for child in (objs or [])
                      if not child.get("disabled")])
             for label, objs in labels.items()])


def built_shape(block):
    """The same of a built block; checks on the way that every block hangs below its parent."""
    for children in block.children.values():
        for child in children:
            assert child.my_parent_block is block
    return (block.id, block.blockType,
            [(label, [built_shape(child) for child in children])
             for label, children in block.children.items()])


@settings(QUICK, max_examples=100)
@given(document=VALID_TASKS)
def test_valid_task_loads_as_the_tree_of_its_file(zel_sollet, document):
    loaded = zel_sollet.Task(document)
    # A Root block on top, whatever its type says; below it the blocks of the file that are not
    # disabled, in file order, each under its parent, each with its record.
    assert type(loaded.rootBlock) is zel_sollet.RootBlock
    assert loaded.rootBlock.my_parent_block is None
    assert built_shape(loaded.rootBlock) == file_shape(document["rootBlock"])
    names = set(vars(loaded.task_vars["blocks"]))

    def all_names(block):
        yield block.name
        for children in block.children.values():
            for child in children:
                yield from all_names(child)
    assert names == set(all_names(loaded.rootBlock))


@settings(QUICK, max_examples=100)
@given(document=TASKS)
def test_any_json_loads_or_fails_with_a_load_error(zel_sollet, document):
    try:
        zel_sollet.Task(document)
    except (ValueError, TypeError):
        pass


def fails_to_load(zel_sollet, document):
    try:
        zel_sollet.Task(document)
    except Exception:  # noqa: BLE001
        return True
    return False


@settings(QUICK, max_examples=10)  # each starts an interpreter
@given(data=st.data())
def test_load_failure_exits_1_with_a_traceback(zel_sollet, package_dir, tmp_path_factory, data):
    document = data.draw(TASKS.filter(lambda document: fails_to_load(zel_sollet, document)))
    path = tmp_path_factory.mktemp("task") / "task.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    run = subprocess.run([real_python3(), "-m", "scripts", f"--task={path}", "--rpc-server="],
                         cwd=package_dir.parent, stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    assert (run.returncode, run.stdout) == (1, "")
    assert "Traceback (most recent call last):" in run.stderr
    last = run.stderr.rstrip("\n").rsplit("\n", 1)[-1]
    assert last.split(":", 1)[0].endswith(("Error", "Exception")), last


# -- The check of task files ---------------------------------------------------------------------

def loads(zel_sollet, document):
    try:
        zel_sollet.Task(document)
    except (ValueError, TypeError):
        return False
    return True


def checks_valid(zel_sollet, document):
    """Whether the check passes the file of the document, by its own rules alone (without the
    load it makes last, which would hide a rule it lacks)."""
    return zel_sollet.check_task_text(json.dumps(document), load=False)["valid"]


@settings(QUICK, max_examples=200)
@given(document=TASKS | VALID_TASKS)
@example(document={"rootBlock": {"id": 1, "blockType": "RootBp", "name": "__dict__"}})
@example(document={"rootBlock": {"id": 1, "blockType": "RootBp"}, "taskVariables": [{"name": []}]})
def test_check_of_any_json_passes_no_file_that_fails_to_load(zel_sollet, document):
    # Files that load may still hold errors the check finds (a missing parameter, an unknown
    # block type): the other way round only.
    if checks_valid(zel_sollet, document):
        assert loads(zel_sollet, document)


# Damage done to one block of a file: each kind makes the file fail to load, unless the block is
# inside a disabled one.
DAMAGE = {
    "no id": lambda obj: obj.pop("id"),
    "no blockType": lambda obj: obj.pop("blockType"),
    "children not an object": lambda obj: obj.update(children=[]),
    "label not an array": lambda obj: obj.update(children={"true": 5}),
    "name not a text": lambda obj: obj.update(name=5),
    "name of a fixed attribute": lambda obj: obj.update(name="__class__"),
}


def blocks_in(obj, disabled=False):
    """Every block object below and with obj, with whether a disabled block holds it."""
    disabled = disabled or bool(obj.get("disabled"))
    yield obj, disabled
    for items in obj.get("children", {}).values():
        for item in items:
            yield from blocks_in(item, disabled)


@settings(QUICK, max_examples=150)
@given(data=st.data())
def test_check_passes_a_file_of_usable_blocks_exactly_when_it_loads(zel_sollet, data):
    # Blocks of the catalogue, each with the values of its example, nested under the labels
    # their types run; then perhaps damage to one of them, or to the task variables.
    types = list(zel_sollet.BLOCK_CLASSES)

    def make(block_type, block_id, name, disabled, kids):
        obj = zel_sollet.example_block(block_type, block_id)
        if name is not None:
            obj["name"] = name
        if disabled:
            obj["disabled"] = True
        labels = zel_sollet.BLOCK_CLASSES[block_type].child_labels
        if labels and kids:
            obj.setdefault("children", {})[labels[0]] = kids
        return obj

    def blocks(kids):
        return st.builds(make, st.sampled_from(types), st.integers(0, 3) | st.text(max_size=2),
                         st.none() | st.text(max_size=3), st.booleans(), kids)

    root = data.draw(st.recursive(blocks(st.just([])), lambda inner: blocks(st.lists(
        inner, max_size=3)), max_leaves=8).map(
            lambda obj: {**zel_sollet.example_block("RootBp"), "children": {"default": [obj]}}))
    document = {"rootBlock": root,
                "taskVariables": data.draw(st.sampled_from(
                    [[], [{"name": "a"}, {"name": "a"}], [{"value": 1}], [{"name": [1]}], 3]))}
    kind = data.draw(st.sampled_from([None] + sorted(DAMAGE)))
    if kind:
        target, _ = data.draw(st.sampled_from(list(blocks_in(root))))
        DAMAGE[kind](target)

    assert checks_valid(zel_sollet, document) == loads(zel_sollet, document)
