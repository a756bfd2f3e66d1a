"""The host's core services as the page reaches them: window, webview, path, app, resources."""

import subprocess
import time

from conftest import fetch_async, find_window, xdotool



def invoke(driver, address, args=None):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "hostBridge.core.invoke(arguments[0], arguments[1]).then("
        "  v => done({value: v === undefined ? null : v}), e => done({error: String(e)}));",
        address, args or {})


def value(driver, address, args=None):
    got = invoke(driver, address, args)
    assert "value" in got, f"{address} failed: {got}"
    return got["value"]


def error(driver, address, args=None):
    got = invoke(driver, address, args)
    assert "error" in got, f"{address} answered {got}"
    return got["error"]


def window_call(driver, op, **args):
    return value(driver, f"plugin:window|{op}", {"label": "main", **args})


def wait_until(check, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.1)
    return False


def x_geometry(window: int) -> dict:
    """The window as the X server has it: absolute position and size of the client area."""
    out = subprocess.run(["xwininfo", "-id", str(window)], check=True, capture_output=True,
                         text=True).stdout
    fields = {}
    for line in out.splitlines():
        key, _, rest = line.strip().partition(":")
        fields[key] = rest.strip()
    return {"x": int(fields["Absolute upper-left X"]), "y": int(fields["Absolute upper-left Y"]),
            "width": int(fields["Width"]), "height": int(fields["Height"])}


def test_the_window_answers_as_gtk_and_the_x_server_see_it(driver):
    scale = window_call(driver, "scale_factor")
    assert isinstance(scale, int) and scale >= 1
    assert window_call(driver, "inner_size") == {"width": 1100 * scale, "height": 720 * scale}
    assert window_call(driver, "title") == "Velorin"
    assert window_call(driver, "is_maximized") is False
    assert window_call(driver, "is_resizable") is True
    assert window_call(driver, "is_visible") is True
    assert window_call(driver, "is_decorated") is True
    assert window_call(driver, "is_minimized") is False
    assert window_call(driver, "is_fullscreen") is False
    assert window_call(driver, "theme") in ("light", "dark")
    assert value(driver, "plugin:window|get_all_windows") == ["main"]

    # The client area where X has it; the frame the window manager added lies around it.
    x = x_geometry(find_window("Velorin"))
    inner = window_call(driver, "inner_position")
    assert inner == {"x": x["x"] * scale, "y": x["y"] * scale}
    assert {"width": x["width"] * scale, "height": x["height"] * scale} == \
        window_call(driver, "inner_size")
    outer = window_call(driver, "outer_position")
    outer_size = window_call(driver, "outer_size")
    assert outer["x"] <= inner["x"] and outer["y"] <= inner["y"]
    assert outer_size["width"] >= 1100 * scale and outer_size["height"] > 720 * scale

    # The web view fills the window.
    assert value(driver, "plugin:webview|webview_size", {"label": "main"}) == \
        window_call(driver, "inner_size")
    assert value(driver, "plugin:webview|webview_position", {"label": "main"}) == {"x": 0, "y": 0}
    assert value(driver, "plugin:webview|get_all_webviews") == \
        [{"label": "main", "windowLabel": "main"}]


def test_monitors_and_pointer_are_those_of_the_x_server(driver):
    scale = window_call(driver, "scale_factor")
    monitors = window_call(driver, "available_monitors")
    assert len(monitors) == 1
    screen = monitors[0]
    assert screen["position"] == {"x": 0, "y": 0}
    assert screen["size"] == {"width": 1600 * scale, "height": 1200 * scale}
    assert window_call(driver, "current_monitor") == screen
    assert window_call(driver, "primary_monitor") == screen
    assert window_call(driver, "monitor_from_point", x=10, y=10) == screen
    assert window_call(driver, "monitor_from_point", x=1600 * scale + 5, y=10) is None

    xdotool("mousemove", "123", "45")
    assert wait_until(lambda: window_call(driver, "cursor_position") ==
                      {"x": 123 * scale, "y": 45 * scale})


def test_toggle_maximize_maximizes_and_restores(driver):
    scale = window_call(driver, "scale_factor")
    assert window_call(driver, "internal_toggle_maximize") is None
    assert wait_until(lambda: window_call(driver, "is_maximized") is True)
    assert wait_until(lambda: window_call(driver, "inner_size")["width"] > 1100 * scale)
    window_call(driver, "internal_toggle_maximize")
    assert wait_until(lambda: window_call(driver, "is_maximized") is False)
    assert wait_until(lambda: window_call(driver, "inner_size") ==
                      {"width": 1100 * scale, "height": 720 * scale})


def test_other_labels_and_unanswerable_queries_are_refused(driver):
    assert error(driver, "plugin:window|inner_size", {"label": "settings"}) == "window not found"
    assert error(driver, "plugin:window|internal_toggle_maximize", {"label": "other"}) == \
        "window not found"
    assert window_call(driver, "is_maximized") is False
    assert error(driver, "plugin:webview|webview_size", {"label": "other"}) == "webview not found"
    assert error(driver, "plugin:window|activity_name", {"label": "main"}) == \
        "Command activity_name not found"
    assert error(driver, "plugin:window|scene_identifier", {"label": "main"}) == \
        "Command scene_identifier not found"
    # A setter is not granted at all.
    assert "not allowed" in error(driver, "plugin:window|set_title", {"label": "main", "value": "x"})


def test_path_operations_through_the_bridge(driver, home):
    got = fetch_async(driver, """
        const p = hostBridge.path;
        return {
            join: await p.join("/dossier/", "sous", "..", "Pièce n°001 - acte.pdf"),
            normalize: await p.normalize("/a/./b//../c/"),
            basename: await p.basename("/d/acte.pdf", ".pdf"),
            dirname: await p.dirname("/d/acte.pdf"),
            extname: await p.extname("/d/acte.pdf"),
            absolute: await p.isAbsolute("d/acte.pdf"),
            appData: await p.resolveDirectory(p.BaseDirectory.AppData, "presets.json"),
            cache: await p.resolveDirectory(p.BaseDirectory.AppCache),
        };""")
    assert got == {
        "join": "/dossier/Pièce n°001 - acte.pdf",
        "normalize": "/a/c/",
        "basename": "acte",
        "dirname": "/d",
        "extname": ".pdf",
        "absolute": False,
        "appData": f"{home.data}/fr.marvessa.velorin/presets.json",
        "cache": f"{home.cache}/fr.marvessa.velorin",
    }
    assert error(driver, "plugin:path|resolve_directory", {"directory": 99}) == \
        "unknown base directory 99"
    assert error(driver, "plugin:path|join", {"paths": "/a"}) == \
        "invalid args `paths`: expected a list of paths"


def test_app_and_resources_through_the_bridge(driver):
    assert value(driver, "plugin:app|host_version") == "2.1.2"
    assert value(driver, "plugin:app|supports_multiple_windows") is False
    assert value(driver, "plugin:app|bundle_type") in (None, "deb")
    assert error(driver, "plugin:resources|close", {"rid": 777}) == "resource id 777 is invalid"
