"""The interpreter runs on the robot's python3, which may be as old as 3.8."""
import ast
import pathlib

import pytest

MODULES = sorted((pathlib.Path(__file__).resolve().parents[2] / "interpreter").glob("*.py"))


@pytest.mark.parametrize("module", MODULES, ids=lambda path: path.name)
def test_module_parses_with_python_3_8_grammar(module):
    ast.parse(module.read_text(encoding="utf-8"), filename=str(module), feature_version=(3, 8))


def test_all_six_modules_are_checked():
    assert [path.name for path in MODULES] == ["__init__.py", "__main__.py", "zel_pyapi.py",
                                               "zel_rpc.py", "zel_sollet.py",
                                               "zel_sollet_options.py"]
