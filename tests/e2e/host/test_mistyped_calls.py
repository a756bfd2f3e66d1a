"""Page calls whose arguments have the wrong JSON type: each is answered with an error of its
kind, and the real program goes on answering. The error's kind and text do not depend on the
locale the program runs under."""

import json
import pathlib
import subprocess

import pytest

from conftest import fetch_async, wait_for_page
from test_bridge_attacks import host_pid
from test_files import call

# What the page's bridge rejects with: a frozen {kind, message} whose text String() gives.
CALL_FOR_ERROR = """
    const [address, args, headers] = arguments;
    const body = headers ? new TextEncoder().encode('%PDF') : args;
    try {
        return {ok: await hostBridge.core.invoke(address, body, headers ? {headers} : {})};
    } catch (e) {
        return {kind: e.kind, message: e.message, text: String(e), keys: Object.keys(e),
                frozen: Object.isFrozen(e)};
    }
"""


def call_for_error(driver, address, args=None, headers=None):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async () => {{ {CALL_FOR_ERROR} }})(...arguments).then(done);", address, args or {}, headers)


# (address, arguments): each argument of the wrong type, as a page could send it by mistake.
MISTYPED = [
    ("plugin:event|unlisten", {"event": "velorin://drag-drop", "eventId": "abc"}),
    ("plugin:event|unlisten", {"event": "velorin://drag-drop", "eventId": -1}),
    ("plugin:event|emit_to", {"event": "velorin://custom", "target": 5}),
    ("plugin:event|emit_to", {"event": "velorin://custom", "target": {"label": []}}),
    ("plugin:event|listen", {"event": "velorin://custom", "target": {"kind": 3}, "handler": 1}),
    ("plugin:event|listen", {"event": "velorin://custom", "handler": 1.5}),
    ("plugin:event|emit", {"event": None}),
    ("plugin:fs|read_file", {"path": 5}),
    ("plugin:fs|exists", {"path": ["/tmp"]}),
    ("plugin:fs|read_dir", {"path": {"folder": "/tmp"}}),
    ("plugin:fs|mkdir", {"path": "/tmp/x", "options": {"recursive": "yes"}}),
    ("plugin:fs|open", {"path": "/tmp/x", "options": {"mode": 1e300}}),
    ("plugin:fs|read_text_file_lines_next", {"rid": "1"}),
    ("plugin:fs|write", {"rid": 1, "data": "bytes"}),
    ("plugin:path|basename", {"path": "/a/b.pdf", "ext": 4}),
    ("plugin:path|join", {"paths": [1, 2]}),
    ("plugin:path|resolve_directory", {"directory": 18446744073709551615}),
    ("plugin:resources|close", {"rid": 1.5}),
    ("plugin:window|inner_size", {"label": True}),
    ("plugin:window|monitor_from_point", {"x": "10", "y": 10}),
    ("plugin:webview|webview_size", {"label": 0}),
    ("plugin:dialog|open", {"options": 5}),
    ("plugin:dialog|open", {"options": {"directory": "yes"}}),
    ("plugin:dialog|save", {"options": {"filters": [{"name": "PDF", "extensions": "pdf"}]}}),
    ("plugin:dialog|message", {"message": {"text": "?"}}),
    ("plugin:dialog|message", {"message": "?", "buttons": [1]}),
    ("plugin:opener|open_url", {"url": 7}),
    ("plugin:opener|open_path", {"path": None}),
    ("plugin:opener|reveal_item_in_dir", {"paths": "/tmp"}),
    ("plugin:shell|open", {"path": "https://ab.invalid", "with": 3}),
    # Would end the program if taken as a code.
    ("plugin:process|exit", {"code": "0"}),
    ("plugin:process|exit", {"code": 4294967296}),
    ("plugin:updater|check", {"timeout": -1}),
    ("plugin:updater|check", {"headers": [["X", 1]]}),
    ("plugin:updater|download", {"rid": "1"}),
    ("plugin:updater|install", {"updateRid": None, "bytesRid": None}),
]


def test_each_mistyped_call_is_answered_with_its_kind_and_the_host_goes_on(driver):
    pid = host_pid(driver)
    for address, args in MISTYPED:
        got = call_for_error(driver, address, args)
        assert got.get("kind") == "invalid-argument", (address, args, got)
        assert got["keys"] == ["kind", "message"] and got["frozen"], (address, got)
        assert got["text"] == got["message"] and got["message"], (address, got)
    # Headers of a write that are no options, and a path header that decodes to nothing.
    for headers in ({"path": "%2Ftmp%2Fx", "options": "5"},
                    {"path": "%2Ftmp%2Fx", "options": '{"create": "yes"}'},
                    {"path": "%zz", "options": "{}"}):
        got = call_for_error(driver, "plugin:fs|write_file", headers=headers)
        assert got.get("kind") == "invalid-argument", (headers, got)
    # Refusals of the host's own rules and unknown operations have kinds of their own.
    assert call_for_error(driver, "plugin:window|set_title", {"label": "main", "value": 1})["kind"] == "forbidden"
    assert call_for_error(driver, "plugin:window|activity_name")["kind"] == "unknown-command"
    assert host_pid(driver) == pid
    assert call(driver, "plugin:app|name") == {"ok": "Velorin"}
    assert call(driver, "plugin:path|basename", {"path": "/a/b.pdf", "ext": ".pdf"}) == {"ok": "b"}


def test_answers_that_are_not_the_hosts_error_form_reject_as_io(driver):
    """The bridge's own failures and foreign answers: kind io, with the text as it came."""
    got = fetch_async(driver, """
        const real = window.fetch;
        const outcomes = [];
        const attempt = async (fake) => {
            window.fetch = fake;
            try { await hostBridge.core.invoke('plugin:app|name'); outcomes.push('answered'); }
            catch (e) { outcomes.push({kind: e.kind, text: String(e), frozen: Object.isFrozen(e)}); }
            finally { window.fetch = real; }
        };
        await attempt(async () => new Response('plain text', {status: 500}));
        await attempt(async () => new Response('{"kind": "Not A Kind", "message": "m"}', {status: 400}));
        await attempt(async () => { throw new TypeError('Load failed'); });
        await attempt(async () => new Response('{not json', {status: 200,
                                                            headers: {'Content-Type': 'application/json'}}));
        return outcomes;""")
    assert got == [
        {"kind": "io", "text": "plain text", "frozen": True},
        {"kind": "io", "text": '{"kind": "Not A Kind", "message": "m"}', "frozen": True},
        {"kind": "io", "text": "Load failed", "frozen": True},
        {"kind": "io", "text": got[3]["text"], "frozen": True},
    ]
    assert call(driver, "plugin:app|name") == {"ok": "Velorin"}


class InLocale:
    """The test's home, with the program started under another locale."""

    def __init__(self, home, name: str):
        self.home = home
        self.name = name

    @property
    def env(self) -> dict:
        language = self.name.partition(".")[0]
        env = dict(self.home.env)
        env.update(LANG=self.name, LC_ALL=self.name, LANGUAGE=f"{language}:{language.split('_')[0]}")
        return env


def test_a_missing_file_is_not_found_in_english_under_a_french_locale(driver_for, home, tmp_path):
    installed = subprocess.run(["locale", "-a"], check=True, capture_output=True, text=True).stdout.split()
    if "fr_FR.utf8" not in installed:
        pytest.fail("the fr_FR.UTF-8 locale is not installed; as root: apt-get install -y locales && "
                    "localedef -i fr_FR -f UTF-8 fr_FR.UTF-8", pytrace=False)
    folder = tmp_path / "Dossier été"
    folder.mkdir()
    (folder / "acte.pdf").write_bytes(b"%PDF-1.7\n")
    # The folder picked in an earlier run is granted again at start.
    home.storage.mkdir(parents=True, exist_ok=True)
    (home.storage / "last-picked-folder.json").write_text(json.dumps({"folder": str(folder)}))
    driver = driver_for(InLocale(home, "fr_FR.UTF-8"))
    wait_for_page(driver)
    environ = pathlib.Path(f"/proc/{host_pid(driver)}/environ").read_bytes().split(b"\0")
    assert b"LC_ALL=fr_FR.UTF-8" in environ
    assert driver.execute_script("return navigator.language") == "fr-FR"

    missing = folder / "absent.pdf"
    got = call_for_error(driver, "plugin:fs|read_file", {"path": str(missing)})
    assert got["kind"] == "not-found", got
    assert got["message"] == f"failed to open file at path: {missing} with error: No such file or directory"
    got = call_for_error(driver, "plugin:fs|read_dir", {"path": str(folder / "acte.pdf")})
    assert (got["kind"], got["message"]) == (
        "not-a-folder", f"failed to read directory at path: {folder / 'acte.pdf'} with error: Not a directory")
    assert call_for_error(driver, "plugin:fs|read_file", {"path": str(tmp_path / "ailleurs.pdf")}) \
        ["kind"] == "forbidden"
    assert call(driver, "plugin:fs|exists", {"path": str(folder / "acte.pdf")}) == {"ok": True}
