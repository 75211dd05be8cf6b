"""Fixtures for running the real launcher with recording stand-ins for python3 and tar.

Test modules import the fixtures they use from here.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

from testlib import BUILD_DIR, ROOT, binary, built

MODULES = ["__init__.py", "__main__.py", "zel_pyapi.py", "zel_rpc.py", "zel_sollet.py",
           "zel_sollet_options.py"]

# A stand-in records how it was started into <records>/<its name>.json. The tar stand-in also
# copies scripts.tar aside as <records>/scripts.tar, waits for <records>/go when STAND_IN_WAIT is
# "tar", and then runs GNU tar with its arguments; the python3 stand-in prints one line, then
# waits for <records>/go when STAND_IN_WAIT is set to anything else and exits with STAND_IN_EXIT
# (by SIGTERM when that is "term"). With STAND_IN_TRAP set, the python3 stand-in catches SIGTERM,
# SIGHUP, SIGINT and SIGQUIT, adding a line with the number of each to <records>/caught as it comes,
# and records its parent's pid into <records>/ppid as it exits.
_STAND_IN = """#!{python}
import json, os, shutil, signal, sys, time
RECORDS = {records!r}
name = os.path.basename(sys.argv[0])
with open("/proc/self/status") as f:
    status = dict(line.split(":", 1) for line in f if ":" in line)
umask = os.umask(0)
os.umask(umask)
record = {{"argv": sys.argv[1:], "cwd": os.getcwd(), "env": dict(os.environ), "umask": umask,
          "ignored": int(status["SigIgn"], 16), "blocked": int(status["SigBlk"], 16)}}
if name == "tar":
    shutil.copyfile("scripts.tar", os.path.join(RECORDS, "scripts.tar"))
# Written aside and renamed, so that a test polling for the record never reads half of it.
path = os.path.join(RECORDS, name + ".json")
with open(path + ".part", "w") as f:
    json.dump(record, f)
os.rename(path + ".part", path)
def wait_for_go():
    while not os.path.exists(os.path.join(RECORDS, "go")):
        time.sleep(0.01)
if name == "tar":
    if os.environ.get("STAND_IN_WAIT") == "tar":
        wait_for_go()
    os.execv({tar!r}, ["tar"] + sys.argv[1:])
def note(signum, frame):
    with open(os.path.join(RECORDS, "caught"), "a") as f:
        f.write(f"{{signum}}\\n")
if os.environ.get("STAND_IN_TRAP"):
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
        signal.signal(sig, note)
print("python3 stand-in ran", flush=True)
if os.environ.get("STAND_IN_WAIT"):
    wait_for_go()
if os.environ.get("STAND_IN_TRAP"):
    with open(os.path.join(RECORDS, "ppid"), "w") as f:
        f.write(str(os.getppid()))
code = os.environ.get("STAND_IN_EXIT", "0")
if code == "term":
    os.kill(os.getpid(), signal.SIGTERM)
sys.exit(int(code))
"""


class StandIns:
    """A PATH directory with recording stand-ins for python3 and tar, and what they recorded."""

    def __init__(self, base):
        self.bin = base / "stand-in-bin"
        self.records = base / "stand-in-records"
        self.bin.mkdir()
        self.records.mkdir()
        text = _STAND_IN.format(python=sys.executable, records=str(self.records),
                                tar=shutil.which("tar"))
        for name in ("python3", "tar"):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)

    def remove(self, name):
        (self.bin / name).unlink()

    def record(self, name):
        """What the stand-in `name` recorded, or None when it did not run."""
        path = self.records / f"{name}.json"
        return json.loads(path.read_text()) if path.exists() else None

    def caught(self):
        """The signals the trapping python3 stand-in has caught so far, in order."""
        path = self.records / "caught"
        return [int(line) for line in path.read_text().split()] if path.exists() else []

    @property
    def archive(self):
        """The scripts.tar that the launcher had written when tar started."""
        return (self.records / "scripts.tar").read_bytes()


@pytest.fixture
def stand_ins(tmp_path):
    return StandIns(tmp_path)


@pytest.fixture
def work(tmp_path):
    """An empty working directory for the launcher."""
    path = tmp_path / "work"
    path.mkdir()
    return path


@pytest.fixture
def launch(stand_ins, work):
    """Runs the real launcher in `work` with only the stand-ins on PATH.

    launch(*words, argv0=..., env={...}, cwd=..., path=..., **subprocess.run options)
    """
    launcher = binary("plorn.sollet.exe")

    def run(*words, argv0="plorn.sollet.exe", env=None, cwd=work, path=None, **kwargs):
        environment = {"PATH": str(path or stand_ins.bin), **(env or {})}
        kwargs.setdefault("timeout", 60)
        return subprocess.run([argv0, *words], executable=launcher, cwd=cwd, env=environment,
                              capture_output=True, **kwargs)

    return run


def interpreter_sources():
    """The module files the build packed, by member name."""
    return {name: (ROOT / "interpreter" / name).read_bytes() for name in MODULES}


def tree(path):
    """Every entry below `path` with its mode and content, to show that nothing changed."""
    entries = {}
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            full = os.path.join(root, name)
            st = os.lstat(full)
            content = open(full, "rb").read() if name in files else None
            entries[os.path.relpath(full, path)] = (st.st_mode, st.st_uid, content)
    return entries


def pack_tool():
    """The build tool that packs the interpreter modules into the pysrc-tarball source unit."""
    return built(BUILD_DIR / "launcher" / "pysrc_pack")
