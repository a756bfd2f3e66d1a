"""Each member sends the right command with the right arguments, and turns the answer into the right value."""

import json
import re
import urllib.parse

import pytest

from conftest import ScriptError

# Spaces, "°", accents and "#": each must reach the host intact through the percent-encoded header.
AWKWARD_PATH = "/home/avocat/Pièces n°12/Dossier #3 – Éléments.pdf"
# Every character but letters, digits and - _ . ! ~ * ' ( ) is percent-encoded from its UTF-8 bytes.
AWKWARD_HEADER = urllib.parse.quote(AWKWARD_PATH, safe="-_.!~*'()")

CHANNEL = re.compile(r"^__CHANNEL__:(\d+)$")

UPDATE = {
    "rid": 7,
    "currentVersion": "2.1.2",
    "version": "2.2.0",
    "date": "2025-03-01T10:00:00Z",
    "body": "Corrections",
    "rawJson": {"notes": "Corrections", "version": "2.2.0"},
}

P = json.dumps(AWKWARD_PATH)


def call(address, args=None, headers=None, body=None, frozen=None):
    return {"address": address, "args": args, "headers": headers or {}, "body": body, "frozen": frozen or []}


# (id, canned answers, page code, expected calls, expected result)
CASES = [
    ("fs.readFile", {"plugin:fs|read_file": {"bytes": [37, 80, 68, 70]}},
     f"return Array.from(await hostBridge.fs.readFile({P}));",
     [call("plugin:fs|read_file", {"path": AWKWARD_PATH})], [37, 80, 68, 70]),
    ("fs.readFile number list", {"plugin:fs|read_file": {"value": [1, 255]}},
     "const b = await hostBridge.fs.readFile('/a.pdf'); return [b instanceof Uint8Array, Array.from(b)];",
     [call("plugin:fs|read_file", {"path": "/a.pdf"})], [True, [1, 255]]),
    ("fs.readFile empty", {"plugin:fs|read_file": {"bytes": []}},
     "const b = await hostBridge.fs.readFile('/empty.pdf'); return [b instanceof Uint8Array, b.length];",
     [call("plugin:fs|read_file", {"path": "/empty.pdf"})], [True, 0]),
    ("fs.writeFile", {},
     f"return await hostBridge.fs.writeFile({P}, new Uint8Array([37, 80, 0, 255]));",
     [call("plugin:fs|write_file", headers={"path": AWKWARD_HEADER, "options": "{}"}, body=[37, 80, 0, 255])],
     None),
    ("fs.writeTextFile", {},
     "return await hostBridge.fs.writeTextFile('/n°.txt', 'é');",
     [call("plugin:fs|write_text_file", headers={"path": "%2Fn%C2%B0.txt", "options": "{}"}, body=[0xC3, 0xA9])],
     None),
    ("fs.exists", {"plugin:fs|exists": {"value": True}},
     "return await hostBridge.fs.exists('/x');", [call("plugin:fs|exists", {"path": "/x"})], True),
    ("fs.rename", {},
     "return await hostBridge.fs.rename('/a', '/b');",
     [call("plugin:fs|rename", {"oldPath": "/a", "newPath": "/b"})], None),
    ("fs.open and read", {"plugin:fs|open": {"value": 12}, "plugin:fs|read": {"bytes": [4, 5]}},
     "const h = await hostBridge.fs.open('/f', { read: true }); const buf = new Uint8Array(4);"
     " const n = await h.read(buf); await h.close(); return [h.rid, n, Array.from(buf)];",
     [call("plugin:fs|open", {"path": "/f", "options": {"read": True}}),
      call("plugin:fs|read", {"rid": 12, "len": 4}),
      call("plugin:resources|close", {"rid": 12})], [12, 2, [4, 5, 0, 0]]),
    ("dialog.open", {"plugin:dialog|open": {"value": ["/a.pdf", "/b.pdf"]}},
     "const o = { multiple: true, filters: [{ name: 'PDF', extensions: ['pdf'] }], defaultPath: '/home/avocat' };"
     " const picked = await hostBridge.dialog.open(o); o.defaultPath = '/changed';"
     " return [picked, Object.isFrozen(o), o.defaultPath];",
     [call("plugin:dialog|open",
           {"options": {"multiple": True, "filters": [{"name": "PDF", "extensions": ["pdf"]}],
                        "defaultPath": "/home/avocat"}}, frozen=["options"])],
     [["/a.pdf", "/b.pdf"], False, "/changed"]),
    ("dialog.open folder cancelled", {"plugin:dialog|open": {"value": None}},
     "return await hostBridge.dialog.open({ directory: true });",
     [call("plugin:dialog|open", {"options": {"directory": True}}, frozen=["options"])], None),
    ("dialog.save", {"plugin:dialog|save": {"value": "/out.pdf"}},
     "return await hostBridge.dialog.save({ defaultPath: 'x.pdf' });",
     [call("plugin:dialog|save", {"options": {"defaultPath": "x.pdf"}}, frozen=["options"])], "/out.pdf"),
    ("event.emit", {},
     "return await hostBridge.event.emit('velorin://custom', { a: 1 });",
     [call("plugin:event|emit", {"event": "velorin://custom", "payload": {"a": 1}})], None),
    ("event.emitTo", {},
     "return await hostBridge.event.emitTo({ kind: 'Window', label: 'main' }, 'e', 2);",
     [call("plugin:event|emit_to", {"target": {"kind": "Window", "label": "main"}, "event": "e", "payload": 2})],
     None),
    ("updater.check none", {},
     "return await hostBridge.updater.check();", [call("plugin:updater|check", {})], None),
    ("updater.check headers object", {},
     "return await hostBridge.updater.check({ headers: { 'X-Client': 'velorin', Accept: 'a/b' }, timeout: 5000 });",
     [call("plugin:updater|check", {"headers": [["X-Client", "velorin"], ["Accept", "a/b"]], "timeout": 5000})],
     None),
    ("updater.check Headers", {},
     "return await hostBridge.updater.check({ headers: new Headers([['X-Client', 'v']]) });",
     [call("plugin:updater|check", {"headers": [["x-client", "v"]]})], None),
    ("updater.check offered", {"plugin:updater|check": {"value": UPDATE}},
     "const u = await hostBridge.updater.check();"
     " return { rid: u.rid, available: u.available, currentVersion: u.currentVersion, version: u.version,"
     " date: u.date, body: u.body, rawJson: u.rawJson, isResource: u instanceof hostBridge.core.Resource };",
     [call("plugin:updater|check", {})], {**UPDATE, "available": True, "isResource": True}),
    ("updater.downloadAndInstall", {"plugin:updater|check": {"value": UPDATE}},
     "const u = await hostBridge.updater.check(); await u.downloadAndInstall(() => {});",
     [call("plugin:updater|check", {}),
      call("plugin:updater|download_and_install", {"onEvent": "<channel>", "rid": 7})], None),
    ("updater.download, install, close",
     {"plugin:updater|check": {"value": UPDATE}, "plugin:updater|download": {"value": 9}},
     "const u = await hostBridge.updater.check(); await u.download(); await u.install(); await u.close();",
     [call("plugin:updater|check", {}),
      call("plugin:updater|download", {"onEvent": "<channel>", "rid": 7}),
      call("plugin:updater|install", {"updateRid": 7, "bytesRid": 9}),
      call("plugin:resources|close", {"rid": 9}),
      call("plugin:resources|close", {"rid": 7})], None),
    ("process.exit default", {}, "return await hostBridge.process.exit();",
     [call("plugin:process|exit", {"code": 0})], None),
    ("process.exit code", {}, "return await hostBridge.process.exit(3);",
     [call("plugin:process|exit", {"code": 3})], None),
    ("process.relaunch", {}, "return await hostBridge.process.relaunch();",
     [call("plugin:process|restart", {})], None),
    ("opener.openUrl", {}, "return await hostBridge.opener.openUrl('https://example.org/x');",
     [call("plugin:opener|open_url", {"url": "https://example.org/x"})], None),
    ("opener.openUrl with", {}, "return await hostBridge.opener.openUrl('https://example.org/x', 'firefox');",
     [call("plugin:opener|open_url", {"url": "https://example.org/x", "with": "firefox"})], None),
    ("opener.openPath", {}, "return await hostBridge.opener.openPath('/home/avocat');",
     [call("plugin:opener|open_path", {"path": "/home/avocat"})], None),
    ("opener.revealItemInDir one", {}, "return await hostBridge.opener.revealItemInDir('/a.pdf');",
     [call("plugin:opener|reveal_item_in_dir", {"paths": ["/a.pdf"]})], None),
    ("opener.revealItemInDir list", {}, "return await hostBridge.opener.revealItemInDir(['/a', '/b']);",
     [call("plugin:opener|reveal_item_in_dir", {"paths": ["/a", "/b"]})], None),
    ("shell.open", {}, "return await hostBridge.shell.open('https://example.org');",
     [call("plugin:shell|open", {"path": "https://example.org"})], None),
    ("shell.Command.execute", {"plugin:shell|execute": {"value": {"code": 0, "signal": None, "stdout": "x", "stderr": ""}}},
     "return await hostBridge.shell.Command.create('ls', ['-l']).execute();",
     [call("plugin:shell|execute", {"program": "ls", "args": ["-l"], "options": {}})],
     {"code": 0, "signal": None, "stdout": "x", "stderr": ""}),
    ("window.isMaximized", {"plugin:window|is_maximized": {"value": True}},
     "return await hostBridge.window.getCurrentWindow().isMaximized();",
     [call("plugin:window|is_maximized", {"label": "main"})], True),
    ("window.innerSize", {"plugin:window|inner_size": {"value": {"width": 1100, "height": 720}}},
     "const s = await hostBridge.window.getCurrentWindow().innerSize();"
     " return [s instanceof hostBridge.dpi.PhysicalSize, s.width, s.height];",
     [call("plugin:window|inner_size", {"label": "main"})], [True, 1100, 720]),
    ("window.toggleMaximize", {}, "return await hostBridge.window.getCurrentWindow().toggleMaximize();",
     [call("plugin:window|internal_toggle_maximize", {"label": "main"})], None),
    ("webview.size", {"plugin:webview|webview_size": {"value": {"width": 3, "height": 4}}},
     "const s = await hostBridge.webview.getCurrentWebview().size(); return [s.width, s.height];",
     [call("plugin:webview|webview_size", {"label": "main"})], [3, 4]),
    ("app.getVersion", {"plugin:app|version": {"value": "2.1.2"}}, "return await hostBridge.app.getVersion();",
     [call("plugin:app|version", {})], "2.1.2"),
    ("path.join", {"plugin:path|join": {"value": "a/b"}}, "return await hostBridge.path.join('a', 'b');",
     [call("plugin:path|join", {"paths": ["a", "b"]})], "a/b"),
    ("path.resolveDirectory", {},
     "return await hostBridge.path.resolveDirectory(hostBridge.path.BaseDirectory.AppData, 'x');",
     [call("plugin:path|resolve_directory", {"directory": 14, "path": "x"})], None),
    ("menu.Menu.new", {"plugin:menu|new": {"value": [3, "m1"]}},
     "const m = await hostBridge.menu.Menu.new(); await m.append(await hostBridge.menu.MenuItem.new({ text: 'A' }));"
     " return [m.rid, m.id, m.kind];",
     [call("plugin:menu|new", {"kind": "Menu", "options": {}, "handler": "<channel>"}),
      call("plugin:menu|new", {"kind": "MenuItem", "options": {"text": "A"}, "handler": "<channel>"}),
      call("plugin:menu|append", {"rid": 3, "kind": "Menu", "items": [[3, "MenuItem"]]})], [3, "m1", "Menu"]),
    ("tray.TrayIcon.getById", {"plugin:tray|get_by_id": {"value": None}},
     "return await hostBridge.tray.TrayIcon.getById('t');",
     [call("plugin:tray|get_by_id", {"id": "t"})], None),
    ("image.Image.fromPath", {"plugin:image|from_path": {"value": 8}, "plugin:image|size": {"value": {"width": 32, "height": 32}}},
     "const i = await hostBridge.image.Image.fromPath('/i.png'); return [i.rid, await i.size()];",
     [call("plugin:image|from_path", {"path": "/i.png"}), call("plugin:image|size", {"rid": 8})],
     [8, {"width": 32, "height": 32}]),
    ("webviewWindow.position", {"plugin:webview|webview_position": {"value": {"x": 1, "y": 2}}},
     "const p = await hostBridge.webviewWindow.getCurrentWebviewWindow().position(); return [p.x, p.y];",
     [call("plugin:webview|webview_position", {"label": "main"})], [1, 2]),
    ("core.Resource.close", {}, "return await new hostBridge.core.Resource(5).close();",
     [call("plugin:resources|close", {"rid": 5})], None),
    ("core.checkPermissions", {}, "return await hostBridge.core.checkPermissions('fs');",
     [call("plugin:fs|check_permissions", {})], None),
]


def normalise(calls, registered):
    """Replaces channel arguments by "<channel>", once their id is checked to be a registered callback."""
    for entry in calls:
        for key, value in (entry["args"] or {}).items():
            match = CHANNEL.match(value) if isinstance(value, str) else None
            if match:
                assert int(match.group(1)) in registered, f"{key} names no registered callback"
                entry["args"][key] = "<channel>"
        del entry["pending"]
    return calls


@pytest.mark.parametrize("answers,code,expected_calls,expected_result",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_member_sends_command_and_reads_answer(page, answers, code, expected_calls, expected_result):
    page.load()
    for address, answer in answers.items():
        page.answer(address, **answer)
    result = page.run(code)
    registered = page.run("return window.__registered;")
    assert normalise(page.calls(), registered) == expected_calls
    assert result == expected_result


def test_path_header_decodes_back_to_the_path(page):
    page.load()
    page.run(f"await hostBridge.fs.writeFile({P}, new Uint8Array([1]));")
    assert urllib.parse.unquote(page.calls()[0]["headers"]["path"]) == AWKWARD_PATH


@pytest.mark.parametrize("address,code", [
    ("plugin:fs|read_file", "await hostBridge.fs.readFile('/nope.pdf');"),
    ("plugin:fs|write_file", "await hostBridge.fs.writeFile('/x/y.pdf', new Uint8Array([1]));"),
    ("plugin:updater|download_and_install",
     "await new hostBridge.updater.Update({ rid: 3 }).downloadAndInstall(() => {});"),
    ("plugin:opener|open_path", "await hostBridge.opener.openPath('/x');"),
])
def test_host_failure_reaches_the_caller_unchanged(page, address, code):
    page.load()
    refusal = f"Command {address} not allowed by ACL"
    page.answer(address, reject={"kind": "forbidden", "message": refusal})
    with pytest.raises(ScriptError) as failure:
        page.run(code)
    assert str(failure.value) == refusal
    # The very object the bridge rejected with, its kind for the caller to decide on.
    caught = page.run(f"try {{ {code} }} catch (e) {{ return [e === window.__lastRejection, e.kind, e.message]; }}")
    assert caught == [True, "forbidden", refusal]


def test_the_file_wrappers_own_failures_have_the_hosts_form(page):
    page.load()
    page.answer("plugin:fs|read_file", value="not bytes")
    result = page.run(
        """
        const out = [];
        for (const attempt of [() => hostBridge.fs.readFile("/a.pdf"),
                               () => hostBridge.fs.writeFile("/b.pdf", "text")]) {
            try { await attempt(); out.push("answered"); }
            catch (e) { out.push([e.kind, String(e), Object.isFrozen(e)]); }
        }
        return out;
        """
    )
    assert result == [["io", "the file service answered no bytes", True],
                      ["invalid-argument", "file content must be bytes", True]]
    # Content that is no bytes never reaches the host.
    assert [c["address"] for c in page.calls()] == ["plugin:fs|read_file"]


def test_install_before_download_fails_as_the_host_would(page):
    page.load()
    page.answer("plugin:updater|check", value=UPDATE)
    result = page.run(
        """
        const update = await hostBridge.updater.check();
        try { await update.install(); return "installed"; }
        catch (e) { return [e.kind, e.message, String(e), Object.isFrozen(e), Object.keys(e)]; }
        """
    )
    assert result == ["invalid-argument", "the update has not been downloaded",
                      "the update has not been downloaded", True, ["kind", "message"]]
    assert [c["address"] for c in page.calls()] == ["plugin:updater|check"]


def test_listen_then_unlisten(page):
    page.load()
    page.answer("plugin:event|listen", value=41)
    result = page.run(
        """
        const got = [];
        const unlisten = await hostBridge.event.listen("velorin://custom", (e) => got.push(e));
        const handler = window.__calls[0].args.handler;
        window.__deliver(handler, { event: "velorin://custom", id: 41, payload: 1 });
        await unlisten();
        const deliveredAfter = window.__deliver(handler, { event: "velorin://custom", id: 41, payload: 2 });
        return { got, handler, deliveredAfter, unregistered: window.__unregistered };
        """
    )
    calls = page.calls()
    assert [c["address"] for c in calls] == ["plugin:event|listen", "plugin:event|unlisten"]
    assert calls[0]["args"] == {"event": "velorin://custom", "target": {"kind": "Any"}, "handler": result["handler"]}
    assert calls[1]["args"] == {"event": "velorin://custom", "eventId": 41}
    assert result["got"] == [{"event": "velorin://custom", "id": 41, "payload": 1}]
    assert result["handler"] in result["unregistered"]
    assert result["deliveredAfter"] is False


def test_failed_listen_leaves_no_receiver_registered(page):
    page.load()
    page.answer("plugin:event|listen",
                reject={"kind": "forbidden", "message": "Command plugin:event|listen not allowed by ACL"})
    result = page.run(
        """
        let error = null;
        try { await hostBridge.event.listen("e", () => {}); } catch (e) { error = e; }
        return { error, handler: window.__calls[0].args.handler, unregistered: window.__unregistered };
        """
    )
    assert result["error"] == {"kind": "forbidden", "message": "Command plugin:event|listen not allowed by ACL"}
    assert result["handler"] in result["unregistered"]


def test_once_hears_one_event_and_unlistens(page):
    page.load()
    result = page.run(
        """
        const got = [];
        await hostBridge.event.once("e", (e) => got.push(e.payload));
        const handler = window.__calls[0].args.handler;
        window.__deliver(handler, { event: "e", id: 41, payload: "first" });
        window.__deliver(handler, { event: "e", id: 41, payload: "second" });
        await new Promise((r) => setTimeout(r, 10));
        return { got, addresses: window.__calls.map((c) => c.address) };
        """
    )
    assert result == {"got": ["first"], "addresses": ["plugin:event|listen", "plugin:event|unlisten"]}


def test_drag_drop_subscription(page):
    page.load()
    # A slow answer shows whether the next listen waits for the one before.
    page.answer("plugin:event|listen", value=50, delay=30)
    result = page.run(
        """
        const got = [];
        const unlisten = await hostBridge.window.getCurrentWindow().onDragDropEvent((e) => got.push(e));
        const ids = window.__calls.map((c) => c.args.handler);
        const payload = { paths: ["/home/avocat/a b.pdf"], position: { x: 10, y: 20 } };
        window.__deliver(ids[0], { event: "velorin://drag-enter", id: 50, payload });
        window.__deliver(ids[1], { event: "velorin://drag-over", id: 50, payload: { position: { x: 11, y: 21 } } });
        window.__deliver(ids[2], { event: "velorin://drag-drop", id: 50, payload });
        window.__deliver(ids[3], { event: "velorin://drag-leave", id: 50, payload: null });
        await unlisten();
        return { got, ids, unregistered: window.__unregistered };
        """
    )
    calls = page.calls()
    listens = calls[:4]
    assert [c["args"]["event"] for c in listens] == [
        "velorin://drag-enter", "velorin://drag-over", "velorin://drag-drop", "velorin://drag-leave"]
    assert all(c["args"]["target"] == {"kind": "Window", "label": "main"} for c in listens)
    assert [c["pending"] for c in listens] == [0, 0, 0, 0]
    assert result["got"] == [
        {"type": "enter", "paths": ["/home/avocat/a b.pdf"], "position": {"x": 10, "y": 20}},
        {"type": "over", "position": {"x": 11, "y": 21}},
        {"type": "drop", "paths": ["/home/avocat/a b.pdf"], "position": {"x": 10, "y": 20}},
        {"type": "leave"},
    ]
    assert sorted(c["args"]["event"] for c in calls[4:] if c["address"] == "plugin:event|unlisten") == sorted(
        c["args"]["event"] for c in listens)
    assert set(result["ids"]) <= set(result["unregistered"])


def test_drag_drop_subscription_failing_midway_undoes_the_rest(page):
    page.load()
    page.run(
        """
        let n = 0;
        window.__answer("plugin:event|listen", { value: 60 });
        hostBridge.mocks.mockIPC((address, args) => {
          if (address === "plugin:event|listen" && ++n === 3) throw "refused";
          return window.__VELORIN_BRIDGE__.invoke(address, args);
        });
        """
    )
    with pytest.raises(ScriptError) as failure:
        page.run("await hostBridge.window.getCurrentWindow().onDragDropEvent(() => {});")
    assert str(failure.value) == "refused"
    calls = page.calls()
    assert [(c["address"], c["args"]["event"]) for c in calls] == [
        ("plugin:event|listen", "velorin://drag-enter"),
        ("plugin:event|listen", "velorin://drag-over"),
        ("plugin:event|unlisten", "velorin://drag-enter"),
        ("plugin:event|unlisten", "velorin://drag-over"),
    ]
