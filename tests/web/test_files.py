"""The files of the web view as HTTP serves them: what each path gives, the entity tags and the
answers to a browser that already has a file."""
import pytest

from testlib import ROOT

WEB = ROOT / "web"
FILES = [  # path, file, content type
    ("/", "index.html", "text/html; charset=utf-8"),
    ("/index.html", "index.html", "text/html; charset=utf-8"),
    ("/app.js", "app.js", "text/javascript; charset=utf-8"),
    ("/app.css", "app.css", "text/css; charset=utf-8"),
]


def get(system, path, **headers):
    return system.request(path, method="GET", headers=headers)


@pytest.mark.parametrize("path, name, content_type", FILES)
def test_each_path_serves_its_file_with_its_type_and_tag(system, path, name, content_type):
    reply = get(system, path)
    assert reply.status == 200
    assert reply.body == (WEB / name).read_bytes()
    assert reply.headers["content-type"] == content_type
    assert reply.headers["cache-control"] == "no-cache"
    tag = reply.headers["etag"]
    assert tag.startswith('"') and tag.endswith('"') and len(tag) > 2
    # A browser that has the file is told so, with nothing but the head.
    for if_none_match in (tag, f"W/{tag}", f'"other", {tag}', "*"):
        again = get(system, path, **{"If-None-Match": if_none_match})
        assert (again.status, again.body) == (304, b""), if_none_match
        assert again.headers["etag"] == tag
        assert again.headers["cache-control"] == "no-cache"
    # Another tag is another file: the whole file comes.
    other = get(system, path, **{"If-None-Match": '"0000000000000000"'})
    assert (other.status, other.body) == (200, reply.body)


def test_each_file_has_its_own_tag(system):
    tags = {name: get(system, path).headers["etag"] for path, name, _ in FILES}
    assert len(set(tags.values())) == len({name for _, name, _ in FILES})


def test_the_page_is_small_and_fetches_nothing_from_elsewhere():
    texts = [(WEB / name).read_text(encoding="utf-8") for name in ("index.html", "app.js", "app.css")]
    assert sum(len(text.encode()) for text in texts) <= 100_000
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
