"""The launcher unpacks only where no other user can change the code it runs, and makes nothing
writable by group or others."""
import os
import stat

import pytest

from launcher_fixtures import (MODULES, interpreter_sources, launch, stand_ins, tree,  # noqa: F401
                               work)

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root to give files away")
OTHER_UID = 1001


def _mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def test_made_directories_and_modules_are_ours_and_not_shared(launch, stand_ins, work):
    result = launch("--script-dir=new/parent/scripts", umask=0)

    assert result.returncode == 0, result.stderr
    for d in ("new", "new/parent", "new/parent/scripts"):
        assert _mode(work / d) == 0o755, d
    for name in MODULES:
        path = work / "new/parent/scripts" / name
        assert _mode(path) == 0o644, name
        assert os.stat(path).st_uid == os.geteuid(), name
    # tar extracts under a mask that keeps group and others from writing; python3 gets ours back.
    assert stand_ins.record("tar")["umask"] & 0o022 == 0o022
    assert stand_ins.record("python3")["umask"] == 0


def test_existing_dir_keeps_its_other_files(launch, stand_ins, work):
    scripts = work / "scripts"
    scripts.mkdir(mode=0o700)
    (scripts / "zel_rpc.py").write_text("old module")
    os.chmod(scripts / "zel_rpc.py", 0o666)
    (scripts / "notes.txt").write_text("mine")
    os.chmod(scripts / "notes.txt", 0o600)

    result = launch("--script-dir=scripts", umask=0)

    assert result.returncode == 0, result.stderr
    assert _mode(scripts) == 0o700
    assert (scripts / "notes.txt").read_text() == "mine" and _mode(scripts / "notes.txt") == 0o600
    for name, source in interpreter_sources().items():
        assert (scripts / name).read_bytes() == source
    assert _mode(scripts / "zel_rpc.py") == 0o644
    assert sorted(os.listdir(scripts)) == sorted(MODULES + ["notes.txt"])


def _shared_parent(base):
    os.chmod(base / "parent", 0o775)
    return "parent"


def _open_parent(base):
    os.chmod(base / "parent", 0o757)
    return "parent"


def _shared_script_dir(base):
    (base / "parent" / "scripts").mkdir()
    os.chmod(base / "parent" / "scripts", 0o770)
    return "parent/scripts"


def _parent_of_other_user(base):
    os.chown(base / "parent", OTHER_UID, OTHER_UID)
    return "parent"


def _sticky_dir_of_other_user(base):
    os.chmod(base / "parent", 0o1777)
    os.chown(base / "parent", OTHER_UID, OTHER_UID)
    return "parent"


def _shared_dir_behind_link(base):
    (base / "elsewhere").mkdir()
    os.chmod(base / "elsewhere", 0o777)
    os.rmdir(base / "parent")
    os.symlink(base / "elsewhere", base / "parent")
    return "elsewhere"


def _link_of_other_user(base):
    (base / "elsewhere").mkdir()
    os.rmdir(base / "parent")
    os.symlink("elsewhere", base / "parent")
    os.lchown(base / "parent", OTHER_UID, OTHER_UID)
    return "parent"


def _shared_dir_through_dotdot(base):
    (base / "elsewhere").mkdir()
    os.chmod(base / "elsewhere", 0o777)
    return "elsewhere"


@pytest.mark.parametrize("make_unsafe, script_dir, why", [
    (_shared_parent, "parent/scripts", "is writable by group or others"),
    (_open_parent, "parent/scripts", "is writable by group or others"),
    (_shared_script_dir, "parent/scripts", "is writable by group or others"),
    pytest.param(_parent_of_other_user, "parent/scripts", f"is owned by uid {OTHER_UID}",
                 marks=needs_root),
    pytest.param(_sticky_dir_of_other_user, "parent/scripts", f"is owned by uid {OTHER_UID}",
                 marks=needs_root),
    (_shared_dir_behind_link, "parent/scripts", "is writable by group or others"),
    pytest.param(_link_of_other_user, "parent/scripts", f"is owned by uid {OTHER_UID}",
                 marks=needs_root),
    (_shared_dir_through_dotdot, "parent/../elsewhere/scripts", "is writable by group or others"),
])
@pytest.mark.parametrize("relative", [False, True])
def test_refuses_a_script_dir_others_can_change(launch, stand_ins, tmp_path, make_unsafe,
                                                script_dir, why, relative):
    base = tmp_path / "base"
    (base / "parent").mkdir(parents=True)
    culprit = os.path.join(os.path.realpath(base), make_unsafe(base))
    before = tree(base)
    word = f"--script-dir={script_dir}" if relative else f"--script-dir={base}/{script_dir}"

    result = launch(word, cwd=base)

    assert result.returncode != 0
    assert result.stderr.decode().endswith(f": {culprit} {why}\n")
    assert culprit in result.stderr.decode()
    assert tree(base) == before
    assert stand_ins.record("tar") is None and stand_ins.record("python3") is None


def test_refuses_a_shared_working_directory_for_a_relative_script_dir(launch, stand_ins, work):
    os.chmod(work, 0o775)

    result = launch()

    assert result.returncode != 0
    assert result.stderr.decode().endswith(f": {os.path.realpath(work)} "
                                           "is writable by group or others\n")
    assert list(work.iterdir()) == []


def _root_sticky_parent(base):
    os.chmod(base / "parent", 0o1777)
    return base / "parent" / "scripts"


def _link_to_a_safe_dir(base):
    (base / "elsewhere").mkdir()
    os.rmdir(base / "parent")
    os.symlink("elsewhere", base / "parent")
    return base / "elsewhere" / "scripts"


@pytest.mark.parametrize("make_safe", [
    pytest.param(_root_sticky_parent, marks=needs_root),
    _link_to_a_safe_dir,
])
def test_accepts_a_safe_script_dir(launch, stand_ins, tmp_path, make_safe):
    base = tmp_path / "base"
    (base / "parent").mkdir(parents=True)
    unpacked = make_safe(base)

    result = launch(f"--script-dir={base}/parent/scripts")

    assert result.returncode == 0, result.stderr
    assert sorted(os.listdir(unpacked)) == sorted(MODULES)
