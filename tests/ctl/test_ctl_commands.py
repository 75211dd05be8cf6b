"""dorvanectl's subcommands against the real service: what each prints and its exit status, on a
history holding one finished task; and the usage and connection errors."""
import json
import re

import pytest

import service_harness as harness
from ctl_runs import EXAMPLES, run_ctl
from taskdoc import E, block, print_block, task
from testlib import binary

HELLO = EXAMPLES / "hello.json"
# A run's label names its task file, as /runTaskJson takes it.
LABEL = "/tmp/task-greet.json"
# Two mistakes, each pointing at its block, in a file spread over lines.
BAD = task(print_block(1, E("1 +"), name="say"), block(2, "RepeatNumbp", "loop"), root_id=0)


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """A service whose history holds task 1, examples/hello.json run to completion with an
    argument and a label; and a faulty task file. Gives the file's path."""
    directory = tmp_path_factory.mktemp("service")
    path = [binary("plorn.sollet.exe").parent, "/usr/local/bin", "/usr/bin", "/bin"]
    service = harness.start_service(directory, path)
    try:
        started = run_ctl("run", "--no-follow", HELLO, "--arg", 'who="x"', "--label", LABEL)
        assert (started.status, started.out) == (0, "task 1 started\n"), started
        assert harness.ended_record(service, 1)["status"] == 0
        bad = directory / "bad.json"
        bad.write_text(json.dumps(BAD, indent=2))
        yield bad
    finally:
        harness.stop_service(service)


def json_lines(text):
    return [json.loads(line) for line in text.splitlines()]


DOWN = "http://127.0.0.1:9"

# (arguments, environment, exit status, what stdout matches, what stderr matches); {bad} is the
# faulty file, {hello} examples/hello.json. Patterns are regular expressions searched for.
CASES = [
    (["tasks"], {}, 0, r"^ID +OUTCOME +STARTED +TIME +TASK\n1 +completed +\S+Z +0:0\d +/tmp/task-greet.json \(",
     r"^$"),
    (["show", "1"], {}, 0,
     r"task: +1\n(.|\n)*label: +/tmp/task-greet\.json\n(.|\n)*outcome: +completed\n(.|\n)*args: +\{\"who\":\"x\"\}", r"^$"),
    (["show", "9"], {}, 1, r"^$", r"^dorvanectl: no task 9\n$"),
    (["log", "1"], {}, 0,
     r"Z  started\n(.|\n)*Z  running  root › loop › say: hello #1\n(.|\n)*Z  ended completed\n$",
     r"^$"),
    # Following a task that has ended tells its story, in plain lines in a pipe.
    (["follow", "1"], {}, 0, r"^hello #1\nhello #2\nhello #3\n$",
     r"^dorvanectl: task 1 completed after 0:0\d\n$"),
    (["status"], {}, 0, r"^no task is running\n$", r"^$"),
    (["pause"], {}, 1, r"^$", r"^dorvanectl: no task is running\n$"),
    (["continue"], {}, 1, r"^$", r"^dorvanectl: no task is running\n$"),
    (["cancel"], {}, 1, r"^$", r"^dorvanectl: no task is running\n$"),
    # A task named by its id is asked only while it runs.
    (["pause", "1"], {}, 1, r"^$", r"^dorvanectl: task 1 is not running\n$"),
    (["cancel", "1"], {}, 1, r"^$", r"^dorvanectl: task 1 is not running\n$"),
    (["validate", "{hello}"], {}, 0, r"^\S+hello.json: valid\n$", r"^$"),
    (["validate", "{hello}", "{bad}"], {}, 2, r"hello.json: valid\n\S+bad.json: invalid\n$",
     r"bad.json:13:24: error: .* \[block say \(PrintBp\) at 0.1, param message\]\n"
     r"(.|\n)*bad.json:\d+:\d+: error: .*RepeatNumBp.* \[block loop \(RepeatNumbp\) at 0.2\]"),
    (["run", "{bad}"], {}, 2, r"^$",
     r"bad.json:13:24: error: (.|\n)*dorvanectl: \S+bad.json is not a valid task; nothing was "
     r"started\n$"),
    (["blocks"], {}, 0, r"(?m)^RootBp +\S.*\n(.|\n)*^PrintBp +\S", r"^$"),
    (["blocks", "PrintBp"], {}, 0, r"^PrintBp: .+\n(.|\n)*  message \(required\)", r"^$"),
    (["blocks", "NoSuchBp"], {}, 1, r"^$", r"^dorvanectl: no block type NoSuchBp"),
    (["--version"], {}, 0, r"^dorvanectl \d+\.\d+\.\d+\n$", r"^$"),
    ([], {}, 1, r"^$", r"^dorvanectl: .*subcommand.*--help"),
    (["frobnicate"], {}, 1, r"^$", r"^dorvanectl: unknown subcommand frobnicate \("),
    (["tasks", "--limit", "0"], {}, 1, r"^$", r"^dorvanectl: .*limit"),
    # Usage and connection errors say what failed and where.
    (["run", "{hello}", "--arg", "station=LM2"], {}, 1, r"^$",
     r"^dorvanectl: --arg station=LM2: the value is not JSON"),
    (["run", "{hello}", "--arg", "=1"], {}, 1, r"^$", r"^dorvanectl: --arg =1: the name is empty"),
    (["--url", "ftp://robot", "tasks"], {}, 1, r"^$",
     r'^dorvanectl: bad URL "ftp://robot": only http:// is spoken\n$'),
    (["tasks"], {"DORVANE_URL": "robot:56790"}, 1, r"^$", r'^dorvanectl: bad URL "robot:56790"'),
    (["--url", DOWN, "tasks"], {}, 1, r"^$",
     r"^dorvanectl: GET http://127.0.0.1:9/api/tasks\?limit=20: connect: Connection refused\n$"),
    (["run", "{hello}"], {"DORVANE_URL": DOWN}, 1, r"^$",
     r"^dorvanectl: POST http://127.0.0.1:9/api/validate: connect: Connection refused\n$"),
    (["run", "{hello}", "--url", DOWN, "--no-validate"], {}, 1, r"^$",
     r"^dorvanectl: POST http://127.0.0.1:9/api/tasks: connect: Connection refused\n$"),
    (["follow"], {"DORVANE_URL": DOWN}, 1, r"^$", r"^dorvanectl: GET http://127.0.0.1:9/api/"
     r"tasks/current: connect: Connection refused\n$"),
    (["run", "{missing}"], {}, 1, r"^$", r"^dorvanectl: \S+missing.json: No such file"),
]


@pytest.mark.parametrize("args, env, status, out, err", CASES,
                         ids=[" ".join(case[0]) or "none" for case in CASES])
def test_subcommand_output_and_exit_status(history, args, env, status, out, err):
    files = {"bad": history, "hello": HELLO, "missing": history.parent / "missing.json"}
    ran = run_ctl(*[arg.format(**files) for arg in args], env=env)
    assert ran.status == status, ran
    assert re.search(out, ran.out), ran
    assert re.search(err, ran.err), ran


def test_json_output_is_the_services_json(history):
    listed = run_ctl("--json", "tasks")
    assert listed.status == 0
    assert [t["id"] for t in json.loads(listed.out)["tasks"]] == [1]
    shown = json.loads(run_ctl("--json", "show", "1").out)
    assert (shown["status"], shown["label"], shown["args"]) == (0, LABEL, {"who": "x"})
    # follow: one JSON line per event of the task, ending with its end.
    followed = run_ctl("--json", "follow", "1")
    events = json_lines(followed.out)
    assert followed.status == 0 and {e["taskId"] for e in events} == {1}
    assert [e["kind"] for e in events][0::len(events) - 1] == ["started", "ended"]
    assert [e["log"] for e in events if "log" in e] == ["hello #1", "hello #2", "hello #3"]
    report = json.loads(run_ctl("--json", "validate", history).out)
    assert report[str(history)]["valid"] is False
    assert json.loads(run_ctl("--json", "status").out) == {"task": None}


@pytest.mark.parametrize("mode, refused", [(0o600, False), (0o400, False), (0o644, True),
                                           (0o640, True), (0o606, True)])
def test_a_token_file_others_may_read_is_refused(history, tmp_path, mode, refused):
    token_file = tmp_path / "token"
    token_file.write_text("s3cret-token\n")
    token_file.chmod(mode)
    ran = run_ctl("--token-file", token_file, "tasks")
    assert "s3cret-token" not in ran.out + ran.err
    if refused:
        assert ran.status == 1
        assert ran.err == (f"dorvanectl: token file {token_file}: mode {mode:04o} lets others "
                           f"read or change it; make it 0600 or stricter (chmod 600 {token_file})"
                           "\n")
    else:
        assert (ran.status, ran.err) == (0, ""), ran



def test_a_service_that_never_answers_fails_the_request_in_time(tmp_path):
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        ran = run_ctl("--url", url, "--timeout", "1", "tasks", timeout=30)
    assert ran.status == 1
    assert ran.err == f"dorvanectl: GET {url}/api/tasks?limit=20: no answer within 1 s (--timeout)\n"
