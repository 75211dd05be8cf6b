"""./dev test fails when any build or suite step fails, in every build tree it makes."""
import os
import shutil
import subprocess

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
