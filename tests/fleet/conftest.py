"""Fixtures of the fleet tests: a real mosquitto broker, a subscriber, and dorvane bridged to it."""
import pytest

from fleet_broker import ROBOT, Broker, Watcher
from service_harness import install_standin, start_service, stop_service


@pytest.fixture
def broker(tmp_path):
    """A mosquitto broker on a free port of 127.0.0.1; kill() and start() it again at will."""
    running = Broker(tmp_path / "broker")
    running.start()
    yield running
    running.kill()


@pytest.fixture
def watcher(broker):
    """A subscriber to dorvane/<robot>/# that also sends commands."""
    with Watcher(broker.port, ROBOT) as watching:
        yield watching


@pytest.fixture
def standin_bin(tmp_path):
    return install_standin(tmp_path / "bin")


@pytest.fixture
def bridged(tmp_path, standin_bin, broker):
    """Starts dorvane bridged to the broker (with extra flags); stops every one it started."""
    started = []

    def start(*extra, token=None):
        flags = ["--state-dir", str(tmp_path / "state"), "--mqtt",
                 f"mqtt://127.0.0.1:{broker.port}", "--robot-id", ROBOT, *extra]
        service = start_service(tmp_path, [standin_bin, "/usr/bin", "/bin"], flags=flags,
                                token=token)
        service.play()
        started.append(service)
        return service
    yield start
    for service in started:
        if service.process.poll() is None:
            stop_service(service)


@pytest.fixture
def service(bridged, watcher):
    """dorvane bridged to the broker, once its online flag has reached the watcher."""
    running = bridged()
    watcher.wait_retained("online", b"true")
    return running


@pytest.fixture
def task_file(tmp_path):
    path = tmp_path / "task.json"
    path.write_text("{}")
    return path
