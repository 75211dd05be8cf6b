"""What a task or a client wrote never steers the terminal dorvanectl writes to: block names, log
texts, block types in problems and labels carrying terminal escapes, CR/LF, DEL and bidi controls
are shown with those made visible, in a pipe and on a terminal; --json keeps them exact. Against
the real service, launcher and interpreter."""
import json
import re

import pytest

import service_harness as harness
from ctl_runs import run_ctl, run_on_terminal
from taskdoc import block, print_block, task
from testlib import binary

# (what a task writes, how dorvanectl shows it)
HOSTILE = [
    ("\x1b[2J\x1b[H", r"\x1b[2J\x1b[H"),  # clears the screen
    ("\x1b]52;c;ZWNobyBoaQ==\x07", r"\x1b]52;c;ZWNobyBoaQ==\x07"),  # writes the clipboard
    ("\x1b]8;;http://evil.example/\x1b\\here\x1b]8;;\x1b\\",  # a link
     "\\x1b]8;;http://evil.example/\\x1b\\here\\x1b]8;;\\x1b\\"),
    ("\u009b2J", r"\u009b2J"),  # the same as a C1 CSI
    ("\r\ntask 1 completed\r", r"\r\ntask 1 completed\r"),  # a line of dorvanectl's own
    ("x\x7fy", r"x\x7fy"),
    ("\u202egnp.exe", r"\u202egnp.exe"),  # shows as "exe.png"
]
TEXTS = [text for text, _ in HOSTILE]
SHOWN = [shown for _, shown in HOSTILE]
# Every character a terminal acts on or reorders by, but the tab and the line feed.
RAW = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")

# Each text printed by a block named by it; then a wait named by the first, in which it is asked.
WAIT_ID = len(HOSTILE) + 1
DOCUMENT = task(*[print_block(i + 1, text, name=text) for i, text in enumerate(TEXTS)],
                block(WAIT_ID, "DelayBp", TEXTS[0], timeMillis=30000))
# Unknown block types: each one a problem of the check.
INVALID = task(*[block(i + 1, text) for i, text in enumerate(TEXTS)])
# A label names a file in /tmp: no slash, so not the link.
LABEL = "/tmp/task-" + "".join(text for text in TEXTS if "/" not in text) + ".json"
LABEL_SHOWN = "/tmp/task-" + "".join(shown for text, shown in HOSTILE if "/" not in text) + ".json"


def assert_shown_safely(text, shown):
    """text carries no raw control character, no line of its own made by a task, and every one of
    shown."""
    assert not RAW.search(text), text
    assert not any(line.startswith("task 1 completed") for line in text.splitlines()), text
    for piece in shown:
        assert piece in text, (piece, text)


@pytest.fixture(scope="module")
def story(tmp_path_factory):
    """A service whose history holds task 1, DOCUMENT run with LABEL and canceled in its wait;
    gives the status dorvanectl showed during the wait, and the invalid file's path."""
    directory = tmp_path_factory.mktemp("service")
    path = [binary("plorn.sollet.exe").parent, "/usr/local/bin", "/usr/bin", "/bin"]
    service = harness.start_service(directory, path)
    try:
        hostile, invalid = directory / "hostile.json", directory / "invalid.json"
        hostile.write_text(json.dumps(DOCUMENT))
        invalid.write_text(json.dumps(INVALID, indent=2))
        started = run_ctl("run", "--no-follow", hostile, "--label", LABEL)
        assert started.status == 0, started
        harness.wait_for(
            lambda: json.loads(run_ctl("--json", "status").out)["task"]["blockNavigation"]
            .endswith(f".{WAIT_ID}"), timeout=20, what="the task's wait")
        status = run_ctl("status")
        assert run_ctl("cancel").status == 0
        assert harness.ended_record(service, 1)["status"] == 3
        yield {"status": status, "invalid": invalid}
    finally:
        harness.stop_service(service)


# (arguments, what must be shown): {invalid} is the invalid file.
CASES = [
    # The last log text, and where the task waits.
    (["status"], [SHOWN[-1], "root \u203a " + SHOWN[0]]),
    (["follow", "1"], SHOWN),
    (["log", "1"], SHOWN + ["root \u203a " + shown for shown in SHOWN]),
    (["tasks"], [LABEL_SHOWN]),
    (["show", "1"], [LABEL_SHOWN]),
    (["validate", "{invalid}"], [f"({shown})" for shown in SHOWN]),
    (["run", "{invalid}"], [f"({shown})" for shown in SHOWN]),
]


@pytest.mark.parametrize("args, shown", CASES, ids=[case[0][0] for case in CASES])
def test_task_and_client_text_is_shown_with_its_controls_made_visible(story, args, shown):
    if args == ["status"]:
        ran = story["status"]
    else:
        ran = run_ctl(*[arg.format(invalid=story["invalid"]) for arg in args])
    assert ran.status in (0, 2, 3), ran
    assert_shown_safely(ran.out + ran.err, shown)


def test_a_terminal_gets_no_control_but_dorvanectls_own(story):
    ran = run_on_terminal("follow", "1", env={"NO_COLOR": "1"})
    assert ran.status == 3, ran
    # dorvanectl's own: clearing the status line to redraw it, and the terminal's line ends.
    own = ran.out.replace("\r\x1b[K", "").replace("\r\n", "\n")
    assert_shown_safely(own, SHOWN + ["root \u203a " + SHOWN[0]])


def test_json_keeps_the_texts_exact(story):
    logged = [json.loads(line) for line in run_ctl("--json", "log", "1").out.splitlines()]
    assert [event["log"] for event in logged if "log" in event] == TEXTS
    assert {tuple(event["blockPath"]) for event in logged if event["kind"] == "status"} >= {
        ("root", text) for text in TEXTS}
    followed = [json.loads(line) for line in run_ctl("--json", "follow", "1").out.splitlines()]
    assert followed == logged
    assert json.loads(run_ctl("--json", "show", "1").out)["label"] == LABEL
    problems = json.loads(run_ctl("--json", "validate", story["invalid"]).out)
    assert {problem.get("blockType") for problem in problems[str(story["invalid"])]["problems"]
            } >= set(TEXTS)


@pytest.mark.parametrize("name, refusal", [
    ("\u202egnp.exe", "name: holds a bidirectional control character"),
    ("two\nlines", "name: holds a control character"),
])
def test_a_display_name_with_controls_is_refused(story, name, refusal):
    ran = run_ctl("run", "--no-follow", "--name", name, story["invalid"].parent / "hostile.json")
    assert ran.status == 1 and refusal in ran.err, ran
    assert not RAW.search(ran.err), ran
