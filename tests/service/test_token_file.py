"""The token file of --token-file: one it would not be alone in reading stops the start; and
without one, the request dump hides credentials all the same."""
import os
import socket
import subprocess

import pytest

from service_harness import PORT, TOKEN, write_token_file
from testlib import binary


def test_without_a_token_file_the_request_dump_hides_credentials_too(service):
    assert service.request("/pause", headers={"Authorization": f"Bearer {TOKEN}"}).status != 401
    assert "Authorization: [redacted]\r\n" in service.log() and TOKEN not in service.log()


def refused_start(flags):
    done = subprocess.run([binary("dorvane"), *flags], capture_output=True, text=True,
                          timeout=10, stdin=subprocess.DEVNULL)
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
    return done


@pytest.mark.parametrize("make, why", [
    (lambda p: write_token_file(p, mode=0o640), "mode 0640"),
    (lambda p: write_token_file(p, mode=0o604), "mode 0604"),
    (lambda p: write_token_file(p, mode=0o660), "mode 0660"),
    (lambda p: os.chown(write_token_file(p), 65534, 65534), "owned by uid 65534"),
    (lambda p: p.mkdir(mode=0o700), "not a regular file"),
    (lambda p: os.mkfifo(p, 0o600), "not a regular file"),
    (lambda p: write_token_file(p, text=""), "holds no token"),
    (lambda p: write_token_file(p, text="two\nlines\n"), "one line"),
    (lambda p: None, "No such file or directory"),
], ids=["group read", "others read", "group write", "another user's", "directory", "fifo",
        "empty", "two lines", "missing"])
def test_a_token_file_that_is_not_kept_secret_stops_the_start(tmp_path, make, why):
    if why.startswith("owned by") and os.geteuid() != 0:
        pytest.skip("giving a file away needs root")
    token_file = tmp_path / "token"
    make(token_file)
    done = refused_start(["--token-file", str(token_file), "--state-dir", str(tmp_path / "s")])
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith("dorvane: --token-file: ") and why in done.stderr
    assert str(token_file) in done.stderr and TOKEN not in done.stderr
