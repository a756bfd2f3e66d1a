"""The global `hostBridge`, its namespaces and the six read-only service objects."""

import pytest

from conftest import API_SCRIPTS, SERVICE_SCRIPTS

NAMESPACES = sorted(
    ["app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray", "webview", "webviewWindow", "window"]
)

SERVICE_MEMBERS = {
    "dialog": ["ask", "confirm", "message", "open", "save"],
    "fs": [
        "readFile", "readTextFile", "readTextFileLines", "writeFile", "writeTextFile", "open", "create",
        "copyFile", "mkdir", "readDir", "remove", "rename", "stat", "lstat", "size", "truncate", "exists",
        "watch", "watchImmediate", "startAccessingSecurityScopedResource",
        "stopAccessingSecurityScopedResource", "BaseDirectory", "SeekMode", "FileHandle",
    ],
    "opener": ["openPath", "openUrl", "revealItemInDir"],
    "process": ["exit", "relaunch"],
    "shell": ["Command", "Child", "EventEmitter", "open"],
    "updater": ["check", "Update"],
}


def test_host_bridge_is_an_ordinary_writable_global_with_the_namespaces(page):
    page.load()
    result = page.run(
        """
        const d = Object.getOwnPropertyDescriptor(window, "hostBridge");
        const keys = Object.keys(hostBridge).sort();
        const core = Object.keys(hostBridge.core).sort();
        const errors = window.__errors.slice();
        hostBridge = "replaced";
        return { writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
                 keys, core, errors, after: window.hostBridge };
        """
    )
    assert result["errors"] == []
    assert result["writable"] and result["enumerable"] and result["configurable"]
    # Object.keys also shows that none of the service objects is enumerable.
    assert result["keys"] == NAMESPACES
    assert result["core"] == sorted([
        "invoke", "transformCallback", "Channel", "Resource", "PluginListener", "addPluginListener",
        "checkPermissions", "requestPermissions"])
    assert result["after"] == "replaced"


@pytest.mark.parametrize("service", sorted(SERVICE_MEMBERS))
def test_service_object_is_read_only_hidden_and_permanent(page, service):
    page.load()
    result = page.run(
        f"""
        const name = "{service}";
        const original = hostBridge[name];
        const d = Object.getOwnPropertyDescriptor(hostBridge, name);
        hostBridge[name] = {{}};
        const deleted = delete hostBridge[name];
        let strictAssign = "no error";
        try {{ (function () {{ "use strict"; hostBridge[name] = {{}}; }})(); }}
        catch (e) {{ strictAssign = e.constructor.name; }}
        let redefine = "no error";
        try {{ Object.defineProperty(hostBridge, name, {{ value: 1 }}); }}
        catch (e) {{ redefine = e.constructor.name; }}
        return {{ writable: d.writable, enumerable: d.enumerable, configurable: d.configurable,
                 deleted, strictAssign, redefine, kept: hostBridge[name] === original,
                 members: Object.keys(original).sort() }};
        """
    )
    assert (result["writable"], result["enumerable"], result["configurable"]) == (False, False, False)
    assert result["deleted"] is False
    assert result["strictAssign"] == "TypeError"
    assert result["redefine"] == "TypeError"
    assert result["kept"] is True
    assert result["members"] == sorted(SERVICE_MEMBERS[service])


# Each script alone: without any bridge, and (for scripts 2 to 7) with the internal bridge but no hostBridge.
LONE_SCRIPTS = [(s, False) for s in API_SCRIPTS + SERVICE_SCRIPTS] + [(s, True) for s in API_SCRIPTS[1:]]


@pytest.mark.parametrize(
    "script,bridge", LONE_SCRIPTS, ids=[f"{s}-{'bridge' if b else 'nothing'}" for s, b in LONE_SCRIPTS]
)
def test_script_without_host_bridge_defines_nothing_and_throws_nothing(page, script, bridge):
    page.load(scripts=[script], bridge=bridge)
    result = page.run(
        """
        const before = new Set(window.__globalsBefore);
        return { errors: window.__errors,
                 added: window.__globalsAfter.filter((name) => !before.has(name)),
                 present: "hostBridge" in window,
                 nativeAlert: String(window.alert).includes("[native code]"),
                 nativeConfirm: String(window.confirm).includes("[native code]") };
        """
    )
    assert result["errors"] == []
    assert result["added"] == []
    assert result["present"] is False
    assert result["nativeAlert"] and result["nativeConfirm"]


def test_service_scripts_without_bridge_leave_link_clicks_to_the_web_view(page):
    page.load(scripts=SERVICE_SCRIPTS, bridge=False)
    page.driver.find_element("id", "blank-https").click()
    assert page.run("return { clicks: window.__clicks, errors: window.__errors };") == {
        "clicks": [{"prevented": False}],
        "errors": [],
    }


def test_a_fresh_document_gets_a_fresh_host_bridge(page):
    page.load()
    page.run("hostBridge.marker = 1;")
    page.load()
    assert page.run("return { marker: 'marker' in hostBridge, fs: typeof hostBridge.fs.readFile };") == {
        "marker": False,
        "fs": "function",
    }


def test_mock_ipc_replaces_the_host_and_clear_mocks_restores_it(page):
    page.load()
    result = page.run(
        """
        const seen = [];
        hostBridge.mocks.mockIPC((address, args) => { seen.push([address, args]); return [5, 6]; });
        const mocked = Array.from(await hostBridge.fs.readFile("/a.pdf"));
        const callsWhileMocked = window.__calls.length;
        hostBridge.mocks.clearMocks();
        window.__answer("plugin:fs|read_file", { bytes: [7] });
        const real = Array.from(await hostBridge.fs.readFile("/b.pdf"));
        return { seen, mocked, callsWhileMocked, real, calls: window.__calls.map((c) => c.args) };
        """
    )
    assert result["seen"] == [["plugin:fs|read_file", {"path": "/a.pdf"}]]
    assert result["mocked"] == [5, 6]
    assert result["callsWhileMocked"] == 0
    assert result["real"] == [7]
    assert result["calls"] == [{"path": "/b.pdf"}]
