"""The launcher's failures: one message line on stderr, a failure status, nothing run."""
import pytest

from launcher_fixtures import launch, stand_ins, tree, work  # noqa: F401

EMPTY = "script-dir cannot be the '/root' or empty directory"
DOT = "last directory of script-dir cannot contain '.'"


@pytest.mark.parametrize("word, message", [
    ("--script-dir=/", EMPTY),
    ("--script-dir=///", EMPTY),
    ("--script-dir=", EMPTY),
    ("--script-dir=new/scripts.d", DOT),
    ("--script-dir=..", DOT),
    ("--script-dir=.", DOT),
    ("--script-dir=new/a/.", DOT),
])
def test_bad_script_dir_fails_before_touching_anything(launch, stand_ins, work, word, message):
    result = launch("--task=t.json", word)

    assert result.returncode != 0
    assert result.stderr == (message + "\n").encode()
    assert result.stdout == b""
    assert list(work.iterdir()) == []
    assert stand_ins.record("tar") is None and stand_ins.record("python3") is None


@pytest.mark.parametrize("script_dir", ["file", "file/scripts"])
def test_archive_file_that_cannot_be_opened_fails(launch, stand_ins, work, script_dir):
    (work / "file").write_text("keep")
    (work / "file").chmod(0o644)
    before = tree(work)

    result = launch(f"--script-dir={script_dir}")

    assert result.returncode != 0
    assert result.stderr == (
        f"failed to open {script_dir}/scripts.tar for writing pysrc tarball\n".encode())
    assert tree(work) == before
    assert stand_ins.record("tar") is None and stand_ins.record("python3") is None
