"""The files of the web view as HTTP serves them: every file of web/ at its path with its type and
tag, the answers to a browser that already has a file, and every file the page loads there."""
import re

import pytest

from testlib import ROOT

WEB = ROOT / "web"
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8"}
# path, file: each file of web/ at "/" plus its name, index.html at "/" as well.
FILES = [("/", "index.html")] + [(f"/{path.name}", path.name) for path in sorted(WEB.iterdir())]
# What makes a file load another: a module's imports, the page's script and style sheet.
LOADS = re.compile(r"""^(?:import|export)\s[^;'"]*?\bfrom\s*['"]([^'"]+)['"]"""
                   r"""|^import\s*['"]([^'"]+)['"]"""
                   r"""|<(?:script|link)\b[^>]*?\b(?:src|href)="([^"]+)\"""", re.MULTILINE)


def get(system, path, **headers):
    return system.request(path, method="GET", headers=headers)


def test_web_holds_only_files_the_service_has_a_type_for():
    assert {path.suffix for path in WEB.iterdir()} <= set(TYPES)


@pytest.mark.parametrize("path, name", FILES)
def test_each_path_serves_its_file_with_its_type_and_tag(system, path, name):
    reply = get(system, path)
    assert reply.status == 200
    assert reply.body == (WEB / name).read_bytes()
    assert reply.headers["content-type"] == TYPES[(WEB / name).suffix]
    assert reply.headers["cache-control"] == "no-cache"
    # No other site may frame it; its scripts, modules among them, come from the service.
    assert reply.headers["x-frame-options"] == "DENY"
    assert reply.headers["content-security-policy"] == "default-src 'self'; frame-ancestors 'none'"
    tag = reply.headers["etag"]
    assert re.fullmatch(r'"[0-9a-f]{16}"', tag), tag
    # A browser that has the file is told so, with nothing but the head.
    for if_none_match in (tag, f"W/{tag}", f'"other", {tag}', "*"):
        again = get(system, path, **{"If-None-Match": if_none_match})
        assert (again.status, again.body) == (304, b""), if_none_match
        assert again.headers["etag"] == tag
        assert again.headers["cache-control"] == "no-cache"
        assert again.headers["x-frame-options"] == "DENY"
    # Another tag is another file: the whole file comes.
    other = get(system, path, **{"If-None-Match": '"0000000000000000"'})
    assert (other.status, other.body) == (200, reply.body)


def test_each_file_has_its_own_tag(system):
    tags = {name: get(system, path).headers["etag"] for path, name in FILES}
    assert len(set(tags.values())) == len({name for _, name in FILES})


@pytest.mark.parametrize("name", sorted(path.name for path in WEB.iterdir()
                                        if path.suffix in (".html", ".js")))
def test_every_file_a_file_loads_is_served_with_its_type(system, name):
    loaded = ["".join(groups) for groups in LOADS.findall((WEB / name).read_text(encoding="utf-8"))]
    if name in ("index.html", "app.js"):
        assert loaded, f"{name} loads nothing"
    for reference in loaded:
        # A module names the others as "./name.js", the page as "/name".
        assert re.fullmatch(r"(\./|/)[\w.-]+", reference), reference
        reply = get(system, "/" + reference.lstrip("./"))
        assert reply.status == 200, f"{name} loads {reference}, which the service does not serve"
        assert reply.headers["content-type"] == TYPES[reference[reference.rindex("."):]]


def test_the_page_is_small_and_fetches_nothing_from_elsewhere():
    texts = [path.read_text(encoding="utf-8") for path in WEB.iterdir()]
    # The live view with the robot's map, and the editor, together.
    assert sum(len(text.encode()) for text in texts) <= 180_000
    for text in texts:
        assert "http://" not in text and "https://" not in text and "//cdn" not in text


@pytest.mark.parametrize("path, method, status, body", [
    ("/", "POST", 405, b"method not allowed: only GET, HEAD\n"),
    ("/app.js", "DELETE", 405, b"method not allowed: only GET, HEAD\n"),
    ("/app.jsx", "GET", 404, b"404 page not found\n"),
    ("/web/index.html", "GET", 404, b"404 page not found\n"),
    ("/favicon.ico", "GET", 404, b"404 page not found\n"),
])
def test_other_methods_and_paths(system, path, method, status, body):
    reply = system.request(path, method=method)
    assert (reply.status, reply.body) == (status, body)
    if status == 405:
        assert reply.headers["allow"] == "GET, HEAD"


def test_head_gets_the_head_of_a_file_without_its_body(system):
    whole = get(system, "/app.js")
    head = system.request("/app.js", method="HEAD")
    assert (head.status, head.body) == (200, b"")
    for name in ("content-type", "content-length", "etag", "cache-control"):
        assert head.headers[name] == whole.headers[name]
