"""The launcher's run with recording stand-ins for python3 and tar on PATH."""
import os
import signal
import subprocess
import time

import pytest

from testlib import binary
from launcher_fixtures import MODULES, interpreter_sources, launch, stand_ins, work  # noqa: F401

TAR_ARGS = ["-xf", "scripts.tar", "--overwrite", "--no-same-owner", "--no-same-permissions"]


def _bit(sig):
    return 1 << (sig - 1)


@pytest.mark.parametrize("argv0, words, module, option_words, flag_words", [
    ("plorn.sollet.exe", [], "scripts", {"--script-dir=bin/scripts"}, set()),
    # What the service passes, with trailing slashes on the script directory.
    ("plorn.sollet.exe",
     ["--rpc-server=127.0.0.1", "--task=t.json", "--script-dir={work}/vellam/scripts///",
      '--rc={"args": {"n": 1}}', "--x"],
     "scripts",
     {"--rpc-server=127.0.0.1", "--task=t.json", "--script-dir={work}/vellam/scripts",
      '--rc={"args": {"n": 1}}'},
     {"--x"}),
    ("plorn.sollet.exe",
     ["--script-dir=a", "--script-dir=pkg", "--verbose", "--verbose", "--", "--=x", "--rc=a=b=c",
      "-h", "x", "-", ""],
     "pkg", {"--script-dir=pkg", "--=x", "--rc=a=b=c"}, {"--verbose", "--"}),
    ("plorn.sollet.exe", ["--script-dir"], "scripts", {"--script-dir=bin/scripts"},
     {"--script-dir"}),
    # What the service passes to check a task file, and to ask for the block catalogue.
    ("plorn.sollet.exe", ["--task=t.json", "--script-dir={work}/vellam/scripts", "--check"],
     "scripts", {"--task=t.json", "--script-dir={work}/vellam/scripts"}, {"--check"}),
    ("plorn.sollet.exe", ["--describe"], "scripts", {"--script-dir=bin/scripts"}, {"--describe"}),
    ("--task=t.json", ["--help"], "scripts", {"--task=t.json", "--script-dir=bin/scripts"},
     {"--help"}),
    ("plorn.sollet.exe", ["--help"], "scripts", {"--script-dir=bin/scripts"}, {"--help"}),
    # --version is the launcher's own only as the one word.
    ("plorn.sollet.exe", ["--version", "--x"], "scripts", {"--script-dir=bin/scripts"},
     {"--version", "--x"}),
    # No shell anywhere: every byte of a value reaches python3 in one argument.
    ("plorn.sollet.exe", ["--rc= a  \"b\" 'c' \\d $HOME; `id` *\n|&>x"], "scripts",
     {"--rc= a  \"b\" 'c' \\d $HOME; `id` *\n|&>x", "--script-dir=bin/scripts"}, set()),
])
def test_interpreter_gets_every_word(launch, stand_ins, work, argv0, words, module, option_words,
                                     flag_words):
    words = [w.replace("{work}", str(work)) for w in words]
    option_words = {w.replace("{work}", str(work)) for w in option_words}

    result = launch(*words, argv0=argv0)

    assert result.returncode == 0, result.stderr
    python3 = stand_ins.record("python3")
    argv = python3["argv"]
    assert argv[:2] == ["-m", module]
    assert set(argv[2:2 + len(option_words)]) == option_words
    assert set(argv[2 + len(option_words):]) == flag_words
    assert len(argv) == 2 + len(option_words) + len(flag_words)
    assert python3["cwd"] == str(work)


def test_version_alone_is_the_launchers_own(launch, stand_ins, work):
    result = launch("--version")
    assert (result.returncode, result.stderr) == (0, b"")
    assert result.stdout.startswith(b"plorn.sollet.exe ") and result.stdout.count(b"\n") == 1
    assert stand_ins.record("tar") is None and stand_ins.record("python3") is None
    assert list(work.iterdir()) == []


@pytest.mark.parametrize("word, script_dir", [
    (None, "bin/scripts"),
    ("--script-dir=scripts", "scripts"),
    ("--script-dir=a/./b/../pkg", "a/./b/../pkg"),
    ("--script-dir={work}/vellam/plorn/sollet/scripts", "{work}/vellam/plorn/sollet/scripts"),
])
def test_tar_runs_in_the_script_dir(launch, stand_ins, work, word, script_dir):
    script_dir = script_dir.replace("{work}", str(work))

    launch(*[word.replace("{work}", str(work))] if word else [])

    tar = stand_ins.record("tar")
    assert tar["argv"] == TAR_ARGS
    assert tar["cwd"] == os.path.realpath(os.path.join(work, script_dir))
    assert not os.path.exists(os.path.join(work, script_dir, "scripts.tar"))
    assert {p for p in os.listdir(os.path.join(work, script_dir))} == set(MODULES)
    assert stand_ins.record("python3")["env"]["PYTHONPATH"] == f":{script_dir}/.."


@pytest.mark.parametrize("inherited, expected", [
    (None, ":pkg/.."),
    ("", ":pkg/.."),
    ("/opt/lib:rel", "/opt/lib:rel:pkg/.."),
])
def test_pythonpath_gains_the_script_dir_parent(launch, stand_ins, inherited, expected):
    env = {"KEEP": "x y"} if inherited is None else {"KEEP": "x y", "PYTHONPATH": inherited}

    launch("--script-dir=pkg", env=env)

    python3, tar = stand_ins.record("python3"), stand_ins.record("tar")
    assert python3["env"]["PYTHONPATH"] == expected
    assert tar["env"].get("PYTHONPATH") == inherited
    assert python3["env"]["KEEP"] == tar["env"]["KEEP"] == "x y"
    assert python3["env"]["PATH"] == tar["env"]["PATH"]


def test_archive_file_holds_the_whole_payload(launch, stand_ins, work):
    launch()

    archive = stand_ins.archive
    assert len(archive) >= 10240 and len(archive) % 10240 == 0
    # The modules extracted from it are the ones the launcher was built from.
    for name, source in interpreter_sources().items():
        assert (work / "bin" / "scripts" / name).read_bytes() == source


def test_standard_streams_reach_the_interpreter(launch, stand_ins):
    result = launch("--task=t.json", input=b"")

    assert result.stdout == b"python3 stand-in ran\n"
    assert result.stderr == b""


@pytest.mark.parametrize("exit_code", ["0", "1", "2", "term"])
def test_exit_status_is_zero_whatever_python3_returns(launch, stand_ins, exit_code):
    result = launch(env={"STAND_IN_EXIT": exit_code})

    assert stand_ins.record("python3") is not None
    assert result.returncode == 0


def test_missing_python3_still_ends_with_zero(launch, stand_ins):
    stand_ins.remove("python3")

    result = launch()

    assert result.returncode == 0
    assert b"python3" in result.stderr
    assert stand_ins.record("tar") is not None


def test_missing_tar_still_runs_python3(launch, stand_ins, work):
    stand_ins.remove("tar")

    result = launch()

    assert result.returncode == 0
    assert stand_ins.record("python3") is not None
    assert os.listdir(work / "bin" / "scripts") == []  # scripts.tar is removed all the same


def test_children_get_default_signal_handling(launch, stand_ins):
    launch()

    for name in ("tar", "python3"):
        record = stand_ins.record(name)
        assert not record["ignored"] & (_bit(signal.SIGINT) | _bit(signal.SIGQUIT)), name
        assert not record["blocked"] & _bit(signal.SIGCHLD), name


def test_ignored_interrupt_stays_ignored_for_the_children(launch, stand_ins):
    launch(preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))

    assert stand_ins.record("python3")["ignored"] & _bit(signal.SIGINT)


def test_interrupt_and_quit_do_not_end_the_launcher_while_python3_runs(stand_ins, work):
    env = {"PATH": str(stand_ins.bin), "STAND_IN_WAIT": "1"}
    launcher = subprocess.Popen([binary("plorn.sollet.exe")], cwd=work, env=env,
                                stdout=subprocess.DEVNULL)
    try:
        while stand_ins.record("python3") is None:
            assert launcher.poll() is None
            time.sleep(0.01)
        launcher.send_signal(signal.SIGINT)
        launcher.send_signal(signal.SIGQUIT)
        (stand_ins.records / "go").touch()
        assert launcher.wait(timeout=30) == 0
    finally:
        launcher.kill()
        launcher.wait()


def start_launcher(stand_ins, work, **env):
    """The real launcher, started with the stand-ins on PATH and env, its output a pipe."""
    return subprocess.Popen([binary("plorn.sollet.exe")], cwd=work,
                            env={"PATH": str(stand_ins.bin), **env}, stdout=subprocess.PIPE)


@pytest.mark.parametrize("sent, passed_on", [
    ([signal.SIGTERM], [signal.SIGTERM]),
    ([signal.SIGHUP], [signal.SIGHUP]),
    # A Ctrl-C or Ctrl-\ at the terminal reaches python3 by itself, as the whole group gets it.
    ([signal.SIGINT, signal.SIGQUIT, signal.SIGTERM], [signal.SIGTERM]),
], ids=["SIGTERM", "SIGHUP", "SIGINT and SIGQUIT kept"])
def test_termination_while_python3_runs_is_passed_on_and_the_launcher_ends_after_it(
        stand_ins, work, sent, passed_on):
    launcher = start_launcher(stand_ins, work, STAND_IN_WAIT="1", STAND_IN_TRAP="1")
    try:
        # Printed once its traps are set.
        assert launcher.stdout.readline() == b"python3 stand-in ran\n"
        for sig in sent:
            launcher.send_signal(sig)
        deadline = time.monotonic() + 30
        while len(stand_ins.caught()) < len(passed_on):
            assert time.monotonic() < deadline, f"python3 caught only {stand_ins.caught()}"
            time.sleep(0.01)
        assert stand_ins.caught() == passed_on
        assert launcher.poll() is None
        (stand_ins.records / "go").touch()
        assert launcher.wait(timeout=30) == 0
        # The launcher was still python3's parent when python3 ended.
        assert (stand_ins.records / "ppid").read_text() == str(launcher.pid)
    finally:
        launcher.kill()
        launcher.wait()
        launcher.stdout.close()


def test_sigterm_while_tar_unpacks_ends_the_launcher_before_any_task(stand_ins, work):
    launcher = start_launcher(stand_ins, work, STAND_IN_WAIT="tar")
    try:
        deadline = time.monotonic() + 30
        while stand_ins.record("tar") is None:
            assert time.monotonic() < deadline and launcher.poll() is None
            time.sleep(0.01)
        launcher.send_signal(signal.SIGTERM)
        (stand_ins.records / "go").touch()
        launcher.wait(timeout=30)
        assert stand_ins.record("python3") is None
    finally:
        launcher.kill()
        launcher.wait()
        launcher.stdout.close()
