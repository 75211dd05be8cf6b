"""The .deb itself: its control fields, its files and their modes, its maintainer scripts."""
import gzip
import stat
import subprocess

import pytest

from testlib import ROOT


def control_field(deb, name):
    """A field of the package's control file, as `dpkg-deb -f` gives it."""
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, text=True,
                          check=True).stdout.strip()


def listing(deb):
    """{path: (mode text, owner/group)} of every entry `dpkg-deb -c` lists, "./" removed."""
    out = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True,
                         check=True).stdout
    entries = {}
    for line in out.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].removeprefix(".").rstrip("/") or "/"
        entries[path] = (mode, owner)
    return entries


@pytest.fixture(scope="session")
def files(deb):
    return listing(deb)


def test_control_fields(deb, project_version):
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    expected = {"Package": "dorvane", "Version": project_version, "Architecture": architecture,
                "Section": "misc", "Priority": "optional"}
    assert {name: control_field(deb, name) for name in expected} == expected
    assert "@" in control_field(deb, "Maintainer")
    summary, *extended = control_field(deb, "Description").splitlines()
    assert summary == "robot task service"
    assert extended and "systemd" in " ".join(extended)


def test_depends_on_python_tar_and_the_linked_libraries(deb):
    depends = [item.strip() for item in control_field(deb, "Depends").split(",")]
    assert "python3 (>= 3.8)" in depends
    assert [item for item in depends if item.split()[0] == "tar"]
    # From dpkg-shlibdeps: the C library and the shared C++ runtime dorvane links.
    names = {item.split()[0] for item in depends}
    assert {"libc6", "libstdc++6"} <= names


@pytest.mark.parametrize("path, mode", [
    ("/usr/bin/dorvane", "-rwxr-xr-x"),
    ("/usr/bin/plorn.sollet.exe", "-rwxr-xr-x"),
    ("/usr/bin/dorvanectl", "-rwxr-xr-x"),
    ("/usr/share/man/man1/dorvanectl.1.gz", "-rw-r--r--"),
    ("/usr/share/bash-completion/completions/dorvanectl", "-rw-r--r--"),
    ("/lib/systemd/system/dorvane.service", "-rw-r--r--"),
    ("/etc/default/dorvane", "-rw-r--r--"),
    ("/usr/share/man/man1/dorvane.1.gz", "-rw-r--r--"),
    ("/usr/share/doc/dorvane/copyright", "-rw-r--r--"),
    ("/usr/share/doc/dorvane/changelog.gz", "-rw-r--r--"),
    ("/usr/share/doc/dorvane/examples/nginx-tls.conf", "-rw-r--r--"),
])
def test_installed_files(files, path, mode):
    assert files.get(path, (None,))[0] == mode, f"{path} in {sorted(files)}"


def test_every_example_and_nothing_else(files):
    def names(directory):
        return {path.rsplit("/", 1)[1] for path in files if path.startswith(directory)}
    # The tasks where the service serves them from by default; the TLS front with the documents.
    assert names("/usr/share/dorvane/examples/") == {
        path.name for path in (ROOT / "examples").glob("*.json")}
    assert names("/usr/share/doc/dorvane/examples/") == {"nginx-tls.conf"}
    # The history is the administrator's: dpkg must never own (and so remove) it; build tools
    # and tests stay out.
    assert not [path for path in files if path.startswith(("/var", "/run", "/tmp"))]
    programs = {path.rsplit("/", 1)[1] for path in files if path.startswith("/usr/bin/")}
    assert programs == {"dorvane", "plorn.sollet.exe", "dorvanectl"}
    assert {owner for _mode, owner in files.values()} == {"root/root"}


def test_the_tls_front_example_is_the_site_file_the_tests_run(unpacked):
    shipped = unpacked / "usr/share/doc/dorvane/examples/nginx-tls.conf"
    assert shipped.read_bytes() == (ROOT / "packaging/nginx/dorvane-tls.conf").read_bytes()


def test_maintainer_scripts_and_conffiles(deb, tmp_path):
    subprocess.run(["dpkg-deb", "-e", deb, tmp_path / "control"], check=True)
    control = tmp_path / "control"
    assert (control / "conffiles").read_text().split() == ["/etc/default/dorvane"]
    for script in ("postinst", "prerm", "postrm"):
        mode = (control / script).stat().st_mode
        assert stat.S_IMODE(mode) == 0o755, script
        assert subprocess.run(["sh", "-n", control / script]).returncode == 0, script


def test_man_page_is_made_from_the_help(unpacked):
    page = gzip.decompress((unpacked / "usr/share/man/man1/dorvane.1.gz").read_bytes()).decode()
    assert ".TH DORVANE" in page
    for flag in ("state\\-dir", "keep\\-tasks"):
        assert flag in page
