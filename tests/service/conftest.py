"""Fixtures of the service tests (helpers in service_harness)."""
import pytest

from service_harness import install_standin, start_service, stop_service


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
