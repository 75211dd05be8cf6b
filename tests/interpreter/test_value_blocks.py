"""Value blocks: angle conversion, number text, timestamp."""
import datetime
import os
import re

import pytest

from taskdoc import E, block, print_block, task

MILLIS, TZ_COLON = "{{__MILLIS__}}", "{{__TZCOLON__}}"


@pytest.mark.parametrize("pattern, translated", [
    ("yyyy-MM-dd HH:mm:ss.SSS", f"%Y-%m-%d %H:%M:%S.{MILLIS}"),
    ("yy/M/d h:m:s", "%y/%m/%d %I:%M:%S"),
    ("y yyy yyyyy MMMM", "%y %y %Y %m"),
    ("S SS SSSSSS", f"{MILLIS} {MILLIS} {MILLIS}"),
    ("X XX XXX XXXX ZZ", f"%z %z {TZ_COLON} {TZ_COLON} %z%z"),
    ("'at' HH", "at %H"),
    ("''", ""),
    ("'yyyy''MM'", "yyyyMM"),
    ("'unclosed yyyy", "unclosed yyyy"),
    ("aEkKzD", "aEkKzD"),
    ("100%", "100%"),
])
def test_java_to_strftime(zel_sollet, pattern, translated):
    assert zel_sollet.TimestampBlock._java_to_strftime(pattern) == translated


@pytest.mark.parametrize("pattern", [5, None])
def test_java_to_strftime_refuses_a_pattern_that_is_no_text(zel_sollet, pattern):
    with pytest.raises(TypeError):
        zel_sollet.TimestampBlock._java_to_strftime(pattern)


EAST_8 = datetime.datetime(2024, 3, 5, 19, 8, 9, 45999,
                           tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
UTC = datetime.datetime(2024, 3, 5, 11, 8, 9, 999999, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize("pattern, now, text", [
    ("yyyy-MM-dd HH:mm:ss.SSS", EAST_8, "2024-03-05 19:08:09.045"),
    ("yyyy-MM-dd'T'HH:mm:ss.SSSXXX", EAST_8, "2024-03-05T19:08:09.045+08:00"),
    ("yy/M/d h:m:s", EAST_8, "24/03/05 07:08:09"),
    ("yyyyMMddHHmmssSSSZ", EAST_8, "20240305190809045+0800"),
    ("MMMM ZZ", EAST_8, "03 +0800+0800"),
    ("X", EAST_8, "+0800"),
    ("XXX", EAST_8, "+08:00"),
    ("'at' HH", EAST_8, "at 19"),
    ("''", EAST_8, ""),
    ("'{{__MILLIS__}}' a%%b", EAST_8, "045 a%b"),
    ("X XXX SSS", UTC, "+0000 +00:00 999"),
])
def test_timestamp_format_for_one_clock_reading(zel_sollet, pattern, now, text):
    assert zel_sollet.TimestampBlock._format(pattern, now) == text


@pytest.mark.parametrize("tz, offset", [("UTC0", "+00:00"), ("CST-8", "+08:00")])
def test_timestamp_block_reads_the_local_clock(run_task, tz, offset):
    run = run_task(task(block(2, "TimestampBp", "ts", formatDate="yyyy-MM-dd'T'HH:mm:ss.SSSXXX"),
                        print_block(3, E("blocks.ts.zelResult"))),
                   env={**os.environ, "TZ": tz})
    [stamp] = run.logs
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d", stamp)
    assert stamp.endswith(offset)
    age = datetime.datetime.now(datetime.timezone.utc) - datetime.datetime.fromisoformat(stamp)
    assert datetime.timedelta(0) <= age < datetime.timedelta(seconds=30)
    assert f"INFO:root:TimestampBlock fmt=\"yyyy-MM-dd'T'HH:mm:ss.SSSXXX\" -> result='{stamp}'" \
        in run.stderr.splitlines()


@pytest.mark.parametrize("degrees, conversion, result", [
    (180, "AngleToRadian", "3.141592653589793"),
    (90, None, "1.5707963267948966"),
    (E("math.pi"), "RadianToAngle", "180.0"),
    (1, "RadianToAngle", "57.29577951308232"),
])
def test_angle_conversion(run_task, degrees, conversion, result):
    run = run_task(task(block(2, "RobotSingleAngleRadianBp", "a", degrees=degrees,
                              conversionType=conversion),
                        print_block(3, E("repr(blocks.a.zelResult)"))))
    assert run.logs == [result]
    shown = "弧度转角度" if conversion == "RadianToAngle" else "角度转弧度"
    assert f"{shown} degrees=" in run.stderr and f"={result}" in run.stderr


@pytest.mark.parametrize("num, prefix, suffix, result", [
    (7, "", "", "7"),
    (7.0, "", "", "7.0"),
    (-3, "No.", "#", "No.-3#"),
    (1e16, "", " mm", "1e+16 mm"),
    (5, None, [1], "None5[1]"),
])
def test_number_text(run_task, num, prefix, suffix, result):
    run = run_task(task(block(2, "PadIntStrBp", "n", num=num, prefix=prefix, suffix=suffix),
                        print_block(3, E("blocks.n.zelResult"))))
    assert run.logs == [result]
    assert f"INFO:root:数字转字符串 result={result!r}" in run.stderr.splitlines()


@pytest.mark.parametrize("value_block, log", [
    (block(2, "RobotSingleAngleRadianBp", conversionType="RadianToAngle"), "'degrees'"),
    (block(2, "RobotSingleAngleRadianBp", degrees="x", conversionType="RadianToAngle"),
     "unsupported operand type(s) for /: 'str' and 'float'"),
    (block(2, "PadIntStrBp", num=1, prefix=""), "'suffix'"),
    (block(2, "TimestampBp", formatDate=None), "formatDate is not a text: None"),
])
def test_value_block_failures(run_task, value_block, log):
    run = run_task(task(value_block))
    assert run.reports == [(1, "1"), (1, "1.2"), (4, "1.2", log)]
