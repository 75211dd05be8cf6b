"""The payload archive: the GNU tar image the build packs the interpreter modules into."""
import io
import os
import re
import subprocess
import tarfile

import pytest

from testlib import ROOT
from launcher_fixtures import (MODULES, interpreter_sources, launch, pack_tool,  # noqa: F401
                               stand_ins, work)

BLOCK = 512
RECORD = 10240

# Module contents of the sizes in the example layout: 68 blocks of members, 80 blocks in all.
EXAMPLE = {
    "__init__.py": b"",
    "__main__.py": b"from .zel_sollet import main\n" * 14 + b"x" * 9,
    "zel_pyapi.py": bytes(range(207)),
    "zel_rpc.py": b"\x00\xff\n" * 1180 + b"\x00\xff",
    "zel_sollet.py": "# é 中\n".encode() * 2872,
    "zel_sollet_options.py": b"y" * 891,
}


def pack(where, modules, mtimes=None, epoch=None, order=None):
    """Runs the pack tool in `where` on `modules` (name -> bytes) and returns the archive bytes
    it compiled into the generated source unit."""
    src = where / "modules"
    src.mkdir(parents=True)
    for name, data in modules.items():
        (src / name).write_bytes(data)
        if mtimes:
            os.utime(src / name, (mtimes[name], mtimes[name]))
    out = where / "pysrc-tarball.cpp"
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    if epoch is not None:
        env["SOURCE_DATE_EPOCH"] = epoch
    subprocess.run([pack_tool(), out, *[src / name for name in order or modules]], env=env,
                   check=True)
    text = out.read_text()
    body = re.search(r"text_content\[(\d+)\] = \{(.*?)\};", text, re.S)
    data = bytes(int(h, 16) for h in re.findall(r"0x([0-9a-f]{2})", body.group(2)))
    assert len(data) == int(body.group(1))
    return data


def octal(field):
    return int(field.rstrip(b"\0 ") or b"0", 8)


def test_example_layout(tmp_path):
    mtimes = {name: 1700000000 + i for i, name in enumerate(MODULES)}
    # The tool gets the modules in any order; members stand in the byte order of their names.
    archive = pack(tmp_path, EXAMPLE, mtimes, order=list(reversed(MODULES)))

    assert len(archive) == 40960
    offset = 0
    for name in MODULES:
        header, data = archive[offset:offset + BLOCK], EXAMPLE[name]
        assert header[0:100] == name.encode().ljust(100, b"\0")
        assert header[100:108] == b"0000664\0"
        assert header[108:116] == b"0001751\0"
        assert header[116:124] == b"0001751\0"
        assert header[124:136] == b"%011o\0" % len(data)
        assert header[136:148] == b"%011o\0" % mtimes[name]
        assert header[154:156] == b"\0 " and re.fullmatch(rb"[0-7]{6}", header[148:154])
        assert octal(header[148:154]) == sum(header[:148]) + 8 * 0x20 + sum(header[156:])
        assert header[156:157] == b"0"
        assert header[157:257] == bytes(100)
        assert header[257:263] == b"ustar "
        assert header[263:265] == b" \0"
        assert header[265:512] == bytes(247)  # uname, gname, devmajor, devminor, rest
        offset += BLOCK
        padded = -(-len(data) // BLOCK) * BLOCK
        assert archive[offset:offset + padded] == data.ljust(padded, b"\0")
        offset += padded
    assert offset == 68 * BLOCK
    assert archive[offset:] == bytes(12 * BLOCK)


@pytest.mark.parametrize("data_blocks, total_blocks", [
    (0, 20),      # headers and two end blocks fill one record
    (11, 20),     # 6 + 11 + 2 zero blocks: 19, one more to the record
    (12, 20),     # exactly one record with the two end blocks
    (13, 40),     # the two end blocks no longer fit: a second record
])
def test_end_blocks_and_record_padding(tmp_path, data_blocks, total_blocks):
    modules = {name: b"" for name in MODULES}
    modules["zel_rpc.py"] = b"r" * (data_blocks * BLOCK)

    archive = pack(tmp_path, modules)

    assert len(archive) == total_blocks * BLOCK
    assert archive[(6 + data_blocks) * BLOCK:] == bytes((total_blocks - 6 - data_blocks) * BLOCK)


def test_gnu_tar_and_tarfile_read_it_back(tmp_path):
    archive_path = tmp_path / "scripts.tar"
    archive_path.write_bytes(pack(tmp_path, EXAMPLE))

    listing = subprocess.run(["tar", "-tvf", archive_path], capture_output=True, text=True,
                             check=True).stdout.splitlines()
    assert [line.split()[-1] for line in listing] == MODULES
    for line, name in zip(listing, MODULES):
        mode, owner, size = line.split()[:3]
        assert (mode, owner, int(size)) == ("-rw-rw-r--", "1001/1001", len(EXAMPLE[name]))
    for name in MODULES:
        extracted = subprocess.run(["tar", "-xOf", archive_path, name], capture_output=True,
                                   check=True).stdout
        assert extracted == EXAMPLE[name]

    with tarfile.open(archive_path) as tar:
        assert tar.getnames() == MODULES
        for member in tar.getmembers():
            assert member.isreg() and (member.uid, member.gid, member.mode) == (1001, 1001, 0o664)
            assert (member.uname, member.gname) == ("", "")
            assert tar.extractfile(member).read() == EXAMPLE[member.name]


def test_source_date_epoch_makes_builds_reproducible(tmp_path):
    first = pack(tmp_path / "a", EXAMPLE, {n: 1000 + i for i, n in enumerate(MODULES)},
                 epoch="1234567890")
    second = pack(tmp_path / "b", EXAMPLE, {n: 2000 for n in MODULES}, epoch="1234567890")

    assert first == second
    with tarfile.open(fileobj=io.BytesIO(first)) as tar:
        assert {m.mtime for m in tar.getmembers()} == {1234567890}


@pytest.mark.parametrize("args, epoch", [
    (["{out}", "{missing}"], None),
    (["{out}", "{module}"], "yesterday"),
])
def test_failed_packing_writes_nothing(tmp_path, args, epoch):
    (tmp_path / "zel_rpc.py").write_text("x")
    out = tmp_path / "out" / "pysrc-tarball.cpp"
    out.parent.mkdir()
    words = [a.format(out=out, missing=tmp_path / "nope.py", module=tmp_path / "zel_rpc.py")
             for a in args]
    env = {**os.environ, "SOURCE_DATE_EPOCH": epoch} if epoch else os.environ

    result = subprocess.run([pack_tool(), *words], env=env, capture_output=True, text=True)

    assert result.returncode != 0 and result.stderr.startswith("pysrc_pack: ")
    assert list(out.parent.iterdir()) == []


def test_launcher_carries_the_interpreter_modules(launch, stand_ins, work):
    launch()
    archive = stand_ins.archive
    sources = interpreter_sources()

    assert len(archive) % RECORD == 0
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        assert tar.getnames() == MODULES
        for member in tar.getmembers():
            assert tar.extractfile(member).read() == sources[member.name]
            # The build takes the module file's own time unless SOURCE_DATE_EPOCH was set.
            file_mtime = int(os.stat(ROOT / "interpreter" / member.name).st_mtime)
            assert member.mtime == int(os.environ.get("SOURCE_DATE_EPOCH", file_mtime))
