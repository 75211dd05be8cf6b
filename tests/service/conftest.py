"""Fixtures of the service tests (helpers in service_harness)."""
import subprocess

import pytest

from service_harness import install_standin, start_service, stop_service, wait_for


@pytest.fixture
def standin_bin(tmp_path):
    """A directory holding the stand-in launcher as plorn.sollet.exe."""
    return install_standin(tmp_path / "bin")


@pytest.fixture
def service(tmp_path, standin_bin):
    """dorvane with the stand-in launcher first on PATH; the stand-in exits 0 unless told more."""
    running = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"])
    running.play()
    yield running
    stop_service(running)


@pytest.fixture
def task_file(tmp_path):
    """An existing task file; the stand-in never reads it."""
    path = tmp_path / "task.json"
    path.write_text("{}")
    return path


@pytest.fixture
def small_state_dir(tmp_path):
    """tmp_path/state, where the service keeps its history, on a tmpfs of its own: room for a
    burst of events (about 2 MiB), and quick to fill."""
    state = tmp_path / "state"
    state.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(state)], check=True)
    yield state
    # A killed task's processes may hold it a moment after the service has seen them end.
    wait_for(lambda: subprocess.run(["umount", str(state)], stderr=subprocess.DEVNULL).returncode
             == 0, what=f"{state} to be unmounted")
