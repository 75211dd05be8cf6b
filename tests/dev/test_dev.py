"""./dev test fails when any build or suite step fails, in every build tree it makes; ./dev run
--fleet starts both robots."""
import json
import os
import shutil
import signal
import subprocess
import time

import pytest

from testlib import ROOT

# A throwaway project with the options ./dev passes: one program, built in every tree, and one C++
# test. A fault planted for one tree breaks only that tree's build or its test run.
_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(throwaway LANGUAGES CXX)
option(ENABLE_SANITIZERS "" OFF)
option(ENABLE_TSAN "" OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
add_executable(probe probe.cpp)
if(ENABLE_SANITIZERS)
  target_compile_definitions(probe PRIVATE TREE_ASAN)
elseif(ENABLE_TSAN)
  target_compile_definitions(probe PRIVATE TREE_TSAN)
else()
  target_compile_definitions(probe PRIVATE TREE_PLAIN)
endif()
include(CTest)
add_test(NAME probe COMMAND probe)
"""

_PROBE = """#if defined(TREE_{broken_build})
#error planted build fault
#endif
int main() {{
#if defined(TREE_{failing_test})
  return 1;
#endif
  return 0;
}}
"""


def dev_test(tree, broken_build="NONE", failing_test="NONE", suites=()):
    """Runs ./dev test (of the named suites, or all) in `tree` with a fault planted as named."""
    (tree / "probe.cpp").write_text(_PROBE.format(broken_build=broken_build,
                                                  failing_test=failing_test))
    env = {k: v for k, v in os.environ.items() if k not in ("TEST_BUILD_DIR", "CI")}
    result = subprocess.run(["bash", tree / "dev", "test", *suites], cwd=tree, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    return result.returncode, result.stdout + result.stderr


# Where a fault is planted: the tree whose build breaks, the tree whose C++ test fails.
FAULTS = [("PLAIN", "NONE"), ("ASAN", "NONE"), ("TSAN", "NONE"),
          ("NONE", "PLAIN"), ("NONE", "ASAN"), ("NONE", "TSAN")]


def test_a_failing_step_fails_the_run(tmp_path):
    # Every tree first builds and passes, so that a later failed build leaves an older program
    # behind, which a run that went on would test and pass.
    tree = tmp_path / "tree"
    tree.mkdir()
    shutil.copy(ROOT / "dev", tree / "dev")
    (tree / "CMakeLists.txt").write_text(_CMAKE)
    status, output = dev_test(tree)
    assert status == 0, output
    for name in ("build", "build-asan", "build-tsan"):
        assert (tree / name / "bin" / "probe").exists(), name

    for broken_build, failing_test in FAULTS:
        status, output = dev_test(tree, broken_build, failing_test)
        assert status != 0, (broken_build, failing_test, output)
        if broken_build != "NONE":
            assert "planted build fault" in output, (broken_build, output)
        else:
            # The recap at the very end names the test that failed, for a short tail to show.
            assert "dev: failed: 1:probe" in output.splitlines()[-1], (failing_test, output)


# ./dev run --fleet with stand-ins: a dorvane that records what it sees and waits, and a robot
# simulator that waits. The real mosquitto serves as the broker.
_FLEET_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(throwaway NONE)
file(COPY ${PROJECT_SOURCE_DIR}/dorvane DESTINATION ${PROJECT_BINARY_DIR}/bin
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ WORLD_READ)
"""

_FLEET_DORVANE = """#!/usr/bin/python3
import json, os, signal, sys, time
argv = sys.argv[1:]
state = argv[argv.index("--state-dir") + 1]
tmp = os.stat("/tmp")
record = {"argv": argv, "pid": os.getpid(), "tmp": [tmp.st_dev, tmp.st_ino],
          "privateScripts": os.path.ismount("/tmp/vellam")}
with open(os.path.join(state, "started.new"), "w") as out:
    json.dump(record, out)
os.rename(os.path.join(state, "started.new"), os.path.join(state, "started.json"))
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    time.sleep(1)
"""

_FLEET_SIM = "import time\nwhile True:\n    time.sleep(1)\n"


@pytest.mark.skipif(os.geteuid() != 0, reason="makes network and mount namespaces")
def test_run_fleet_from_a_checkout_under_tmp_starts_both_robots(tmp_path):
    tree = tmp_path / "tree"  # under /tmp, as a clone there is
    (tree / "tools").mkdir(parents=True)
    shutil.copy(ROOT / "dev", tree / "dev")
    (tree / "CMakeLists.txt").write_text(_FLEET_CMAKE)
    (tree / "dorvane").write_text(_FLEET_DORVANE)
    (tree / "tools" / "robot-sim").write_text(_FLEET_SIM)
    env = {k: v for k, v in os.environ.items() if k != "TEST_BUILD_DIR"}
    # In namespaces of the test's own: the fleet's fixed broker port, network namespace and veth
    # names never meet another run's, and ip netns keeps its files in a /run/netns of its own.
    script = ("ip link set lo up && mkdir -p /run/netns && mount -t tmpfs tmpfs /run/netns && "
              "exec bash ./dev run --fleet")
    dev = subprocess.Popen(["unshare", "-n", "-m", "bash", "-c", script], cwd=tree, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, start_new_session=True)
    files = [tree / "build" / "fleet" / robot / "started.json" for robot in ("robot-1", "robot-2")]
    deadline = time.monotonic() + 60
    while dev.poll() is None and time.monotonic() < deadline and not all(map(os.path.exists,
                                                                             files)):
        time.sleep(0.1)
    os.killpg(dev.pid, signal.SIGINT)  # as Ctrl-C in its terminal
    output = dev.communicate(timeout=60)[0].decode()
    assert all(map(os.path.exists, files)), f"not both robots started: {output}"
    one, two = (json.loads(f.read_text()) for f in files)
    assert ["--robot-id", "robot-2"] == two["argv"][-2:]
    assert "--watch-robot" in one["argv"] and "--watch-robot" in two["argv"]
    # Only the script directory is the second robot's own: it sees this checkout's /tmp.
    assert (one["privateScripts"], two["privateScripts"]) == (False, True)
    assert one["tmp"] == two["tmp"]
    assert "command not found" not in output, output
    for record in (one, two):
        assert not os.path.exists(f"/proc/{record['pid']}"), ("left running", record, output)



# A web suite whose browser is missing, as tests/web/conftest.py finds it.
_NO_BROWSER = """import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from testlib import unavailable


def test_page():
    unavailable("planted: chromium is not installed")
"""


def test_a_missing_browser_fails_the_web_suite_rather_than_skipping_it(tmp_path):
    tree = tmp_path / "tree"
    (tree / "tests" / "web").mkdir(parents=True)
    shutil.copy(ROOT / "dev", tree / "dev")
    shutil.copy(ROOT / "tests" / "testlib.py", tree / "tests" / "testlib.py")
    (tree / "tests" / "web" / "test_page.py").write_text(_NO_BROWSER)
    (tree / "CMakeLists.txt").write_text(_CMAKE)
    status, output = dev_test(tree, suites=["web"])
    assert status != 0 and "Failed: planted: chromium is not installed" in output, output
