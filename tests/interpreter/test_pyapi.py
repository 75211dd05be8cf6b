"""orz.append_as_json: JSON lines appended to a file by task expressions."""
import pytest

from taskdoc import E, block, expression, task


def test_append_as_json_appends_one_line_per_call(run_task, tmp_path):
    out = tmp_path / "out.jsonl"
    run = run_task(task(expression(2, f"orz.append_as_json({{'a': 'é', 1: None, None: [True]}},"
                                      f" {str(out)!r})"),
                        expression(3, f"zel_pyapi.println_obj_as_json_append_to_file([1, 2.5,"
                                      f" float('nan'), 'q\"\\n'], {str(out)!r})")))
    assert run.reports[-1] == (0, "1")
    assert out.read_text(encoding="utf-8") == ('{"a": "é", "1": null, "null": [true]}\n'
                                               '[1, 2.5, NaN, "q\\"\\n"]\n')


@pytest.mark.parametrize("value, log", [
    ("{1, 2}", "Object of type set is not JSON serializable"),
    ("{(1, 2): 0}", "keys must be str, int, float, bool or None, not tuple"),
])
def test_value_without_json_form_appends_nothing_and_aborts(run_task, tmp_path, value, log):
    out = tmp_path / "out.jsonl"
    out.write_text("kept\n")
    run = run_task(task(block(2, "ExpressionBp", expression=E(f"orz.append_as_json({value}, {str(out)!r})"))))
    assert run.reports[-1] == (4, "1.2", log)
    assert out.read_text() == "kept\n"
