"""The block editor (/#edit) in a real browser against the real service, launcher, interpreter
and simulated robot: a task written through the page alone runs as the file does, a kept
document runs by name, the check shows its problems as the user types, and a document opened
and saved keeps what the editor does not know."""
import difflib
import json

import pytest

import service_harness as harness
from test_page import HOSTILE, ROBOT, URL, assert_no_alert

EDIT = URL + "#edit"

# A task with members the editor knows nothing of, on the task, a block and a parameter, and
# its members in an order of its own.
ODD = {
    "zeta": {"owner": "line 3", "tags": ["a", "b"]},
    "rootBlock": {
        "children": {"default": [
            {"blockType": "DelayBp", "name": "wait", "id": 7, "comment": "keep me",
             "inputParams": {"timeMillis": {"value": 1000, "unit": "ms", "type": "Simple"}}},
            {"inputParams": {"message": {"type": "Expression", "value": "'done'"}},
             "id": 9, "name": "say", "blockType": "PrintBp", "disabled": False},
            {"id": 10, "name": HOSTILE, "blockType": "RobotSingleGetAllStatusBp"},
        ]},
        "blockType": "RootBp", "id": 1, "name": "root", "x-layout": {"folded": []},
    },
    "taskVariables": [{"note": "first", "name": "count"}],
}


class Editor:
    """The editor page, worked the way a person works it: the palette, the tree, the form."""

    def __init__(self, driver):
        self.driver = driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def css(self, selector):
        return self.driver.find_element("css selector", selector)

    def wait(self, condition, what, timeout=10):
        return harness.wait_for(condition, timeout, what)

    def ready(self):
        self.wait(lambda: self.js("return document.querySelectorAll("
                                  "'[data-palette-type]').length > 0"), "the palette")
        self.wait(lambda: self.rows(), "the tree")

    def rows(self):
        """[(block id, type, name)] of the rows of the tree drawn now."""
        return self.js("return [...document.querySelectorAll('#etree [data-block-id]')].map(r =>"
                       " [Number(r.dataset.blockId), r.dataset.blockType,"
                       "  r.querySelector('.block-name').textContent])")

    def open_from(self, value):
        """Chooses value in "Open from…", once the list, read as the editor opens, offers it."""
        from selenium.webdriver.support.select import Select
        self.wait(lambda: self.js("return document.querySelector("
                                  f"'#open-from option[value=\"{value}\"]')"),
                  f"{value} to be offered")
        Select(self.css("#open-from")).select_by_value(value)

    def press(self, action):
        self.css(f'[data-action="{action}"]').click()

    def add(self, block_type):
        self.css(f'[data-palette-type="{block_type}"]').click()

    def select(self, name):
        self.js("[...document.querySelectorAll('#etree [data-block-id]')]"
                ".find(r => r.querySelector('.block-name').textContent === arguments[0]).click()",
                name)

    def type_into(self, element, value):
        from selenium.webdriver.common.keys import Keys
        element.send_keys(Keys.CONTROL, "a")
        element.send_keys(Keys.DELETE)
        element.send_keys(value)

    def rename(self, name):
        self.type_into(self.css('#block-form [data-field="name"]'), name)

    def set_param(self, name, param):
        """Sets parameter name of the selected block to param ({type, value}) in its field."""
        from selenium.webdriver.support.select import Select
        field = f'#block-form [data-param="{name}"]'
        mode = Select(self.css(field + " [data-mode]"))
        if mode.first_selected_option.get_attribute("value") != param["type"]:
            mode.select_by_value(param["type"])
        value = param["value"]
        typed = value if isinstance(value, str) else json.dumps(value)
        self.type_into(self.css(field + " [data-value]"), typed)

    def count(self):
        return self.js("const c = document.getElementById('editor-count');"
                       "return [Number(c.dataset.errors), Number(c.dataset.warnings)]")

    def note(self):
        return self.js("return document.getElementById('editor-note').textContent")

    def open_file(self, path):
        self.css('input[data-action="open"]').send_keys(str(path))


@pytest.fixture
def system(tmp_path, system_path, stop_timeout):
    """The service of the other web tests, with the repository's examples to offer."""
    running = harness.start_service(
        tmp_path, system_path, stop_timeout=stop_timeout,
        flags=["--state-dir", str(tmp_path / "state"), "--examples-dir", str(ROBOT.parent)])
    yield running
    harness.stop_service(running)


@pytest.fixture
def editor(system, controller, browser):
    browser.get(EDIT)
    page = Editor(browser)
    page.ready()
    return page


def strip_ids(block):
    """block without its id, nor its children's."""
    out = {key: value for key, value in block.items() if key != "id"}
    if "children" in block:
        out["children"] = {label: [strip_ids(child) for child in children]
                           for label, children in block["children"].items()}
    return out


def ids(block):
    return [block["id"]] + [i for children in block.get("children", {}).values()
                            for child in children for i in ids(child)]


def wait_ended(system, task_id):
    return harness.ended_record(system, task_id, timeout=60)


def test_without_the_launcher_documents_still_open_and_the_page_says_what_is_missing(
        tmp_path, browser):
    # No plorn.sollet.exe on the service's PATH: neither the block types nor a check can be had.
    running = harness.start_service(tmp_path, ["/usr/bin", "/bin"], flags=[
        "--state-dir", str(tmp_path / "state"), "--examples-dir", str(ROBOT.parent)])
    try:
        browser.get(EDIT)
        editor = Editor(browser)
        editor.wait(lambda: "could not be read" in editor.js(
            "return document.getElementById('palette-list').textContent"), "the palette's note")
        editor.open_from("example:robot.json")
        editor.wait(lambda: "where" in [name for _, _, name in editor.rows()], "robot.json's blocks")
        editor.wait(lambda: editor.css("#editor-count").text.startswith("not checked"),
                    "the header to say the check failed")
        editor.press("run")
        editor.wait(lambda: editor.note().startswith("Not run"), "Run to be refused")
    finally:
        harness.stop_service(running)


def started_task(editor, system, before):
    """The record of the task the editor's Run started, once the live view shows it."""
    editor.wait(lambda: editor.js("return location.hash") == "", "the live view")
    tasks = system.request("/api/tasks", method="GET").json()["tasks"]
    assert len(tasks) == before + 1, editor.note()
    return tasks[0]


def test_the_robot_example_written_in_the_page_runs_as_the_file_does(system, editor, browser,
                                                                    screenshot):
    wanted = json.loads(ROBOT.read_text())
    blocks = wanted["rootBlock"]["children"]["default"]
    # Each block from the palette after the one before, but lampOff, put before settle first
    # and moved down past it with the keyboard.
    order = [b for b in blocks if b["name"] != "lampOff"]
    order.insert(order.index(next(b for b in blocks if b["name"] == "settle")),
                 next(b for b in blocks if b["name"] == "lampOff"))
    for block in order:
        editor.add(block["blockType"])
        editor.rename(block["name"])
        for name, param in block.get("inputParams", {}).items():
            editor.set_param(name, param)
    from selenium.webdriver.common.keys import Keys
    editor.select("lampOff")
    editor.css("#etree").send_keys(Keys.ALT, Keys.ARROW_DOWN)
    assert [name for _, _, name in editor.rows()] == ["root"] + [b["name"] for b in blocks]
    editor.wait(lambda: editor.count() == [0, 0], "a clean check")
    browser.execute_script("window.scrollTo(0, 0)")
    screenshot("editor-robot")  # docs/editor.png
    before = len(system.request("/api/tasks", method="GET").json()["tasks"])
    editor.press("run")
    record = started_task(editor, system, before)
    assert wait_ended(system, record["id"])["status"] == 0  # completed
    ran = system.request(f"/api/tasks/{record['id']}/document", method="GET").json()
    # Block for block as the file, the ids aside: the editor numbers blocks as they are added
    # (lampOff before settle), unique in the whole document.
    assert strip_ids(ran["rootBlock"]) == strip_ids(wanted["rootBlock"])
    assert {k: v for k, v in ran.items() if k != "rootBlock"} == \
        {k: v for k, v in wanted.items() if k != "rootBlock"}
    assert len(set(ids(ran["rootBlock"]))) == len(ids(wanted["rootBlock"]))


LOOPS = ROBOT.parent / "loops.json"

# Drags a row onto another (before it, after it, or into it) as a person's drag would.
DRAG = """
const [from, to, zone] = arguments;
const row = (name) => [...document.querySelectorAll('#etree [data-block-id]')]
  .find((r) => r.querySelector('.block-name').textContent === name);
// "name:label" is the row of that label of the block of that name.
const [parent, label] = to.split(':');
const target = label ? document.querySelector(
  `#etree .row-label[data-label="${label}"][data-parent-id="${row(parent).dataset.blockId}"]`)
  : row(to);
const source = row(from), data = new DataTransfer();
source.dispatchEvent(new DragEvent('dragstart', {dataTransfer: data, bubbles: true}));
const box = target.getBoundingClientRect();
const y = box.top + {before: 2, into: box.height / 2, after: box.height - 2}[zone];
for (const kind of ['dragover', 'drop']) {
  target.dispatchEvent(new DragEvent(kind, {dataTransfer: data, bubbles: true, cancelable: true,
                                            clientY: y}));
}
"""

# Each step on examples/loops.json and the tree after it: the names of its rows ([label] for
# the rows of a label) by depth, "-name" for a disabled block.
ORIGINAL = ("root (reset items ([true] (add enough ([true] (say stop) [false]))) halve ([true]"
            " (half)) report -skipped)")
STEPS = [
    (("key", "report", "ALT", "ARROW_UP"),
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) report halve ([true]"
     " (half)) -skipped)"),
    (("key", "report", "ALT", "ARROW_RIGHT"),
     "root (reset items ([true] (add enough ([true] (say stop) [false]) report)) halve ([true]"
     " (half)) -skipped)"),
    (("key", "report", "ALT", "ARROW_LEFT"),
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) report halve ([true]"
     " (half)) -skipped)"),
    (("drag", "report", "enough:false", "into"),
     "root (reset items ([true] (add enough ([true] (say stop) [false] (report)))) halve ([true]"
     " (half)) -skipped)"),
    (("drag", "report", "halve", "before"),
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) report halve ([true]"
     " (half)) -skipped)"),
    (("drag", "skipped", "halve", "into"),
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) report halve ([true]"
     " (-skipped half)))"),
    (("drag", "reset", "report", "after"),
     "root (items ([true] (add enough ([true] (say stop) [false]))) report reset halve ([true]"
     " (-skipped half)))"),
    (("press", "half", "duplicate"),
     "root (items ([true] (add enough ([true] (say stop) [false]))) report reset halve ([true]"
     " (-skipped half half2)))"),
    (("press", "add", "delete"),
     "root (items ([true] (enough ([true] (say stop) [false]))) report reset halve ([true]"
     " (-skipped half half2)))"),
    (("press", "say", "disable"),
     "root (items ([true] (enough ([true] (-say stop) [false]))) report reset halve ([true]"
     " (-skipped half half2)))"),
    (("key", "stop", "CONTROL", "c"),
     "root (items ([true] (enough ([true] (-say stop) [false]))) report reset halve ([true]"
     " (-skipped half half2)))"),
    (("key", "report", "CONTROL", "v"),
     "root (items ([true] (enough ([true] (-say stop) [false]))) report stop2 reset halve ([true]"
     " (-skipped half half2)))"),
]


def outline(editor):
    """The tree's rows as "name (children...)", by their indentation."""
    rows = editor.js("return [...document.querySelectorAll('#etree .row')].map(r => [parseFloat("
                     "r.style.paddingLeft), r.dataset.label ? '[' + r.dataset.label + ']' :"
                     " (r.classList.contains('disabled') ? '-' : '') +"
                     " r.querySelector('.block-name').textContent])")
    words, depths = [], []
    for indent, name in rows:
        while depths and indent <= depths[-1]:
            depths.pop()
            words.append(")")
        words += [name, "("]
        depths.append(indent)
    text = " ".join(words + [")"] * len(depths))
    while " ( )" in text:
        text = text.replace(" ( )", "")
    return text.replace("( ", "(").replace(" )", ")")


def test_moves_and_edits_of_the_tree_and_their_undo(system, editor, browser, tmp_path):
    from selenium.webdriver.common.keys import Keys
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Page.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": str(downloads)})
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    for (how, name, *what), wanted in STEPS:
        editor.select(name)
        if how == "key":
            editor.css("#etree").send_keys(getattr(Keys, what[0]), getattr(Keys, what[1], what[1]))
        elif how == "drag":
            editor.js(DRAG, name, *what)
        else:
            editor.press(what[0])
        assert outline(editor) == wanted, (how, name, what)
    while editor.css('[data-action="undo"]').is_enabled():
        editor.press("undo")
    assert outline(editor) == ORIGINAL
    editor.press("download")
    editor.wait((downloads / "loops.json").exists, "the download")
    assert (downloads / "loops.json").read_text() == LOOPS.read_text()


@pytest.mark.parametrize("where, selected, block_type, wanted", [
    ("after", "root", "PrintBp",
     "root (print reset items ([true] (add enough ([true] (say stop) [false]))) halve ([true]"
     " (half)) report -skipped)"),
    ("after", "report", "RepeatNumBp",
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) halve ([true] (half))"
     " report repeatNum ([true]) -skipped)"),
    ("child", "items", "PrintBp",
     "root (reset items ([true] (add enough ([true] (say stop) [false]) print)) halve ([true]"
     " (half)) report -skipped)"),
    ("around", "report", "RepeatNumBp",
     "root (reset items ([true] (add enough ([true] (say stop) [false]))) halve ([true] (half))"
     " repeatNum ([true] (report)) -skipped)"),
    ("child", "report", "PrintBp", ORIGINAL),  # a PrintBp has no children
    ("around", "report", "PrintBp", ORIGINAL),
])
def test_the_palette_puts_a_new_block_where_it_is_asked_to(system, editor, where, selected,
                                                          block_type, wanted):
    from selenium.webdriver.support.select import Select
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    editor.select(selected)
    Select(editor.css("#palette-where")).select_by_value(where)
    # Found by its search and taken with Enter, as from the keyboard.
    editor.type_into(editor.css("#palette-search"), block_type + "\n")
    assert outline(editor) == wanted
    if wanted != ORIGINAL:
        # (read in one go: the check's answer may draw the rows again at any moment)
        assert editor.js("return document.querySelector('#etree .selected .block-type')"
                         ".textContent") == block_type
        assert editor.css('#block-form [data-field="type"]').get_attribute("value") == block_type


@pytest.mark.parametrize("where, text", [
    ("file", "{not json"),
    ("file", '{"rootBlock": 3}'),
    ("file", "[]"),
    ("draft", "{not json"),
    ("draft", json.dumps({"text": '{"rootBlock": []}', "edited": True})),
    ("entry's draft", "{not json"),
])
def test_what_is_no_task_document_is_not_opened(system, editor, browser, tmp_path, where, text):
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    if where == "file":
        path = tmp_path / "bad.json"
        path.write_text(text)
        editor.open_file(path)
        editor.wait(lambda: editor.note().startswith("Not a task document"), "the refusal")
        assert outline(editor) == ORIGINAL
    elif where == "draft":
        browser.execute_script("localStorage.clear();"
                               "localStorage.setItem('dorvane.draft', arguments[0])", text)
        browser.refresh()
        editor.ready()
        assert outline(editor) == "root"
    else:  # the entry opens as the library keeps it
        assert system.request("/api/library/loops", LOOPS.read_text(), method="PUT").status == 201
        browser.execute_script(
            "localStorage.setItem('dorvane.draft/library/loops', arguments[0]);"
            "localStorage.setItem('dorvane.draft-about/library/loops', arguments[1])",
            text, json.dumps({"source": {"kind": "library", "name": "loops"}, "edited": True}))
        browser.get(EDIT + "/library/loops")
        browser.refresh()
        editor.ready()
        editor.wait(lambda: editor.note() == "Opened library loops", "the entry")
        assert outline(editor) == ORIGINAL


def test_at_phone_width_the_editor_fits_and_works_from_the_keyboard(system, editor, browser):
    from selenium.webdriver.common.keys import Keys
    browser.set_window_size(390, 844)
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    assert editor.js("return document.documentElement.scrollWidth <= window.innerWidth")
    tree = editor.css("#etree")
    tree.click()
    for key in (Keys.HOME, Keys.ARROW_DOWN, Keys.ARROW_DOWN):  # root, reset, items
        tree.send_keys(key)
    assert editor.js("return document.querySelector('#etree .selected .block-name')"
                     ".textContent") == "items"
    tree.send_keys(Keys.ARROW_LEFT)  # closed
    assert outline(editor) == ("root (reset items halve ([true] (half)) report -skipped)")
    tree.send_keys(Keys.ENTER)
    assert editor.js("return document.activeElement.dataset.field") == "name"
    editor.type_into(browser.switch_to.active_element, "each")
    assert "each" in outline(editor)


@pytest.mark.parametrize("kind", ["library", "example", "task"])
def test_a_kept_entry_an_example_and_a_recent_task_open_from_the_list(system, editor, browser,
                                                                       kind):
    text = LOOPS.read_text()
    if kind == "library":
        assert system.request("/api/library/loops", text, method="PUT").status == 201
    elif kind == "task":
        reply = system.request("/api/tasks", json.dumps({"document": json.loads(text),
                                                         "name": "a loop"}))
        assert reply.status == 201
        wait_ended(system, reply.json()["id"])
    browser.get(URL)  # the list is read as the editor opens
    browser.get(EDIT)
    editor.ready()
    value = {"library": "library:loops", "example": "example:loops.json"}.get(kind)
    if kind == "task":
        value = "task:" + str(reply.json()["id"])
    editor.open_from(value)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    if kind == "library":
        assert editor.js("return location.hash") == "#edit/library/loops"


def test_find_marks_the_blocks_by_name_type_and_parameters_and_goes_through_them(system,
                                                                                editor):
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    matched = ("return [...document.querySelectorAll('#etree .row.match .block-name')]"
               ".map(e => e.textContent)")
    for query, wanted in [("total >", ["enough", "halve"]),     # parameters
                          ("whilebp", ["halve"]),               # a type, in any case
                          ("SKIP", ["skipped"])]:               # a name
        editor.type_into(editor.css("#editor-find"), query)
        assert editor.js(matched) == wanted, query
        assert editor.note() == f"{len(wanted)} block{'s' if len(wanted) > 1 else ''} found"
    editor.type_into(editor.css("#editor-find"), "total >\n")
    selected = ("return document.querySelector('#etree .selected .block-name').textContent")
    assert editor.js(selected) == "enough"
    editor.css("#editor-find").send_keys("\n")
    assert editor.js(selected) == "halve"


def test_task_variables_are_edited_in_their_list_and_offered_in_expressions(system, editor,
                                                                           browser, tmp_path):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Page.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": str(downloads)})
    for name in ("count", "spare"):
        editor.press("add-variable")
        editor.type_into(editor.css("#variables li:last-child input"), name)
    editor.css("#variables li:last-child button").click()  # spare removed
    editor.add("PrintBp")
    editor.set_param("message", {"type": "Expression", "value": "'n=%d' % cou"})
    offered = ("return [...document.querySelectorAll('#block-form .ecomplete button')]"
               ".map(b => b.textContent)")
    editor.wait(lambda: editor.js(offered) == ["count"], "count offered")
    editor.css('#block-form [data-param="message"] [data-value]').send_keys("\t")
    editor.wait(lambda: editor.count() == [0, 0], "a clean check")
    editor.type_into(editor.css("#doc-name"), "counting")
    editor.press("download")
    editor.wait((downloads / "counting.json").exists, "the download")
    saved = json.loads((downloads / "counting.json").read_text())
    assert saved["taskVariables"] == [{"name": "count"}]
    assert saved["rootBlock"]["children"]["default"][0]["inputParams"]["message"] == \
        {"type": "Expression", "value": "'n=%d' % count"}


# Whether the page asks before it is left.
LEAVING = ("const leaving = new Event('beforeunload', {cancelable: true});"
           "window.dispatchEvent(leaving); return leaving.defaultPrevented")


def test_a_draft_survives_a_reload_and_leaving_it_asks_first(system, editor, browser):
    editor.open_file(LOOPS)
    editor.wait(lambda: outline(editor) == ORIGINAL, "the document")
    assert not editor.js(LEAVING)  # nothing to lose yet
    editor.select("report")
    editor.rename("summary")
    editor.wait(lambda: "summary" in editor.js("return JSON.stringify(localStorage)"),
                "the draft to be kept")
    # The page asks before it is left (WebDriver answers that question itself, so the event
    # is sent here as the browser sends it).
    assert editor.js(LEAVING)
    browser.refresh()
    editor.ready()
    editor.wait(lambda: outline(editor) == ORIGINAL.replace("report", "summary"), "the draft")
    assert editor.note() == "Restored the draft"
    assert "edited" in editor.css("#editor").get_attribute("class")


def test_unsaved_changes_outlive_another_tab_and_a_link_opening_another_entry(system, editor,
                                                                            browser):
    for name in ("loops", "other"):
        assert system.request(f"/api/library/{name}", LOOPS.read_text(), method="PUT").status == 201
    browser.get(EDIT + "/library/loops")
    editor.wait(lambda: outline(editor) == ORIGINAL, "the entry")
    editor.select("report")
    editor.rename("summary")
    edited = ORIGINAL.replace("report", "summary")
    editor.wait(lambda: "summary" in editor.js("return JSON.stringify(localStorage)"),
                "the draft to be kept")
    first = browser.current_window_handle
    # A second tab opens another entry, as a link of another site would, and stays open.
    browser.switch_to.new_window("tab")
    browser.get(EDIT + "/library/other")
    editor.ready()
    editor.wait(lambda: editor.note() == "Opened library other", "the other entry")
    editor.wait(lambda: '\\"name\\":\\"other\\"' in editor.js("return JSON.stringify(localStorage)"),
                "its draft to be kept")
    browser.switch_to.window(first)
    browser.refresh()
    editor.ready()
    editor.wait(lambda: outline(editor) == edited, "the unsaved changes")
    assert editor.note().startswith("Restored the unsaved changes to loops")
    assert "edited" in editor.css("#editor").get_attribute("class")
    # Chosen from the list, the kept entry replaces them once the user agrees.
    editor.open_from("library:loops")
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.wait import WebDriverWait
    WebDriverWait(browser, 10).until(expected_conditions.alert_is_present()).accept()
    editor.wait(lambda: outline(editor) == ORIGINAL, "the kept entry")
    browser.refresh()
    editor.ready()
    editor.wait(lambda: editor.note() == "Opened library loops", "the entry, the draft dropped")
    assert outline(editor) == ORIGINAL


@pytest.mark.parametrize("entry", ["%E0%A4%A", "%", "a%ZZb"])
def test_a_malformed_entry_link_opens_the_editor_with_a_note(system, controller, browser, entry):
    browser.get(EDIT + "/library/" + entry)
    editor = Editor(browser)
    editor.ready()
    assert outline(editor) == "root"
    assert editor.note() == f"No library entry {entry} (the link is malformed)"
    editor.add("PrintBp")  # and it works
    editor.wait(lambda: outline(editor).startswith("root ("), "the new block")


def test_a_kept_document_edited_in_one_parameter_runs_by_name(system, editor, tmp_path):
    # The library is part of the service: one that does not answer fails here, not later.
    listing = system.request("/api/library", method="GET")
    assert listing.status == 200, listing.body
    path = tmp_path / "odd.json"
    path.write_text(json.dumps(ODD, indent=1))
    editor.open_file(path)
    editor.wait(lambda: "wait" in [n for _, _, n in editor.rows()], "the document")
    editor.select("wait")
    editor.set_param("timeMillis", {"type": "Simple", "value": 2000})
    editor.type_into(editor.css("#doc-name"), "odd")
    editor.press("save")
    editor.wait(lambda: editor.note().startswith("Kept as odd"), "the library's answer")
    wanted = json.loads(json.dumps(ODD))
    wanted["rootBlock"]["children"]["default"][0]["inputParams"]["timeMillis"]["value"] = 2000
    kept = system.request("/api/library/odd", method="GET")
    assert json.loads(kept.body) == wanted
    before = len(system.request("/api/tasks", method="GET").json()["tasks"])
    editor.press("run")
    record = started_task(editor, system, before)
    assert record["library"] == {"name": "odd", "version": 1}
    assert record["name"] == "odd"
    wait_ended(system, record["id"])
    ran = system.request(f"/api/tasks/{record['id']}/document", method="GET").json()
    assert ran == wanted


def test_an_expression_that_does_not_compile_is_shown_and_stops_run_until_undone(system, editor):
    editor.add("PrintBp")
    editor.wait(lambda: editor.count() == [0, 0], "the first check")
    editor.set_param("message", {"type": "Expression", "value": "'at' +"})
    row = '#etree .row.problem[data-block-type="PrintBp"]'
    editor.wait(lambda: editor.js(f"return !!document.querySelector('{row}')"), "the problem")
    assert editor.count() == [1, 0]
    assert "does not compile" in editor.css('#block-form [data-param="message"] .fproblem').text
    assert editor.js(f"return document.querySelector('#problem-list [data-problem]').dataset"
                     f".blockId === document.querySelector('{row}').dataset.blockId")
    before = len(system.request("/api/tasks", method="GET").json()["tasks"])
    assert not editor.css('[data-action="run"]').is_enabled()
    # Pressed anyway (the button enabled behind the page's back), it still refuses.
    editor.js("document.querySelector('[data-action=\"run\"]').disabled = false")
    editor.press("run")
    editor.wait(lambda: editor.note().startswith("Not run"), "the refusal")
    assert len(system.request("/api/tasks", method="GET").json()["tasks"]) == before
    # It can still be kept, marked as not valid.
    editor.type_into(editor.css("#doc-name"), "draft")
    editor.press("save")
    editor.wait(lambda: editor.note().startswith("Kept as draft"), "the library's answer")
    assert "not valid" in editor.note()
    assert system.request("/api/library", method="GET").json()["entries"][0]["valid"] is False
    from selenium.webdriver.common.keys import Keys
    editor.css("#etree").send_keys(Keys.CONTROL, "z")
    editor.wait(lambda: editor.count() == [0, 0], "the problem to go")
    assert editor.js(f"return document.querySelector('{row}')") is None
    assert editor.css('#block-form [data-param="message"] [data-mode]').get_attribute(
        "value") == "Simple"


def test_a_warning_does_not_stop_run(system, editor, tmp_path):
    # Two siblings of one id: their status path is ambiguous, which the check warns of.
    doc = {"rootBlock": {"id": 1, "name": "root", "blockType": "RootBp", "children": {"default": [
        {"id": 2, "name": "one", "blockType": "PrintBp",
         "inputParams": {"message": {"type": "Simple", "value": "one"}}},
        {"id": 2, "name": "two", "blockType": "PrintBp",
         "inputParams": {"message": {"type": "Simple", "value": "two"}}}]}}}
    path = tmp_path / "twins.json"
    path.write_text(json.dumps(doc))
    editor.open_file(path)
    editor.wait(lambda: editor.count() == [0, 1], "the warning")
    assert editor.js("return document.querySelectorAll('#etree .row.warning').length") == 1
    before = len(system.request("/api/tasks", method="GET").json()["tasks"])
    editor.press("run")
    record = started_task(editor, system, before)
    assert record["name"] == "twins.json"
    assert wait_ended(system, record["id"])["status"] == 0


@pytest.mark.parametrize("edit", ["none", "undone", "one parameter", "a block added"])
def test_a_document_saved_keeps_what_the_editor_does_not_know(system, editor, browser, tmp_path,
                                                              edit):
    downloads = tmp_path / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Page.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": str(downloads)})
    original = json.dumps(ODD, indent=3)
    path = tmp_path / "odd.json"
    path.write_text(original)
    editor.open_file(path)
    editor.wait(lambda: "say" in [n for _, _, n in editor.rows()], "the document")
    assert [10, "RobotSingleGetAllStatusBp", HOSTILE] in editor.rows()
    assert_no_alert(browser)
    if edit in ("undone", "one parameter"):
        editor.select("wait")
        editor.set_param("timeMillis", {"type": "Simple", "value": 1500})
        editor.wait(lambda: editor.count()[0] == 0, "the check")
    if edit == "a block added":
        editor.select("wait")
        editor.add("RobotSingleStopAudioBp")
    if edit == "undone":
        editor.press("undo")
    editor.press("download")
    saved = downloads / "odd.json"
    editor.wait(saved.exists, "the download")
    text = saved.read_text()
    if edit in ("none", "undone"):
        assert text == original
        return
    if edit == "a block added":
        # One line more, in the list's own indentation, every other line as it was.
        changed = [line for line in difflib.ndiff(original.splitlines(), text.splitlines())
                   if line[:1] in "+-"]
        indent = original.splitlines()[original.splitlines().index(
            next(line for line in original.splitlines() if '"blockType": "DelayBp"' in line)) - 1]
        assert changed == [f'+ {indent[:indent.index("{")]}{{"id": 11, "name": "stopAudio", '
                           f'"blockType": "RobotSingleStopAudioBp"}},']
        return
    # The file as it was but for the one value: its layout, its member order, its spelling.
    assert original.count('"value": 1000,') == 1
    assert text == original.replace('"value": 1000,', '"value": 1500,')


# In the page: text read with its layout, edited as the list of edits says ([what, path, ...]),
# and written back.
REWRITE = """
const [text, edits, done] = arguments;
const json = await import('/editor-json.js');
const value = JSON.parse(text);
const layout = json.layoutOf(text, value);
for (const [what, path, a, b] of edits) {
  const at = path.slice(0, -1).reduce((v, key) => v[key], value);
  const last = path[path.length - 1];
  if (what === 'set') at[last] = a;
  if (what === 'delete') delete at[last];
  if (what === 'insert') at[last].splice(a, 0, b);
  if (what === 'move') at[last].splice(b, 0, ...at[last].splice(a, 1));
}
done(json.format(value, layout));
"""


@pytest.mark.parametrize("text, edits, wanted", [
    ('{"x": 1.0, "y": "\\u00e9", "z": 1}\n', [["set", ["z"], 2]],
     '{"x": 1.0, "y": "\\u00e9", "z": 2}\n'),                       # spellings kept
    ('{\n  "a": 1,\n  "b": 2\n}', [["delete", ["a"]]], '{\n  "b": 2\n}'),  # the first member
    ('{"a": 1, "b": 2}', [["delete", ["b"]]], '{"a": 1}'),              # the last
    ('{"a": {"p": 1}}', [["set", ["a", "q"], [1, 2]]], '{"a": {"p": 1, "q": [1, 2]}}'),
    ('{"l": [\n  ]}', [["insert", ["l"], 0, {"id": 1}], ["insert", ["l"], 1, {"id": 2}]],
     '{"l": [\n    {"id": 1},\n    {"id": 2}\n  ]}'),                 # an empty list over lines
    ('{"l": [{"a": 1},\n {"b": 2},\n {"c": 3}]}', [["move", ["l"], 2, 0]],
     '{"l": [{"c": 3},\n {"a": 1},\n {"b": 2}]}'),                    # an element moved
    ('{"k\\"ey": [1,2]}', [["insert", ["k\"ey"], 2, 3]], '{"k\\"ey": [1,2,3]}'),  # its separators
    ('  {"a": [true, null]}  ', [["set", ["a", 1], False]], '  {"a": [true, false]}  '),
])
def test_an_edited_text_keeps_its_layout_but_where_it_was_edited(system, editor, browser, text,
                                                                 edits, wanted):
    browser.set_script_timeout(10)
    assert browser.execute_async_script(REWRITE, text, edits) == wanted


def test_the_editor_adds_a_block_in_firefox(system, controller, firefox):
    firefox.get(EDIT)
    page = Editor(firefox)
    page.ready()
    firefox.execute_script("document.querySelector('[data-palette-type=\"DelayBp\"]').click()")
    page.wait(lambda: ["RootBp", "DelayBp"] == [t for _, t, _ in page.rows()], "the new block")
