"""The real program: serving the compiled-in page, the window, closing, the fatal stops."""

import base64
import re
import subprocess
import time


from conftest import PAGE_DIST, fetch_async, find_window, xdotool


def expected_type(name: str) -> str:
    if name.endswith(".html"):
        return "text/html"
    if name.endswith((".js", ".mjs")):
        return "text/javascript"
    if name.endswith(".css"):
        return "text/css"
    raise AssertionError(f"unexpected page file {name}")


def test_every_built_page_file_is_served_byte_for_byte(driver):
    files = sorted(p for p in PAGE_DIST.rglob("*") if p.is_file())
    assert any(p.name == "index.html" for p in files)
    for path in files:
        key = "/" + path.relative_to(PAGE_DIST).as_posix()
        got = fetch_async(driver, f"""
            const r = await fetch({key!r});
            const bytes = new Uint8Array(await r.arrayBuffer());
            let s = ""; for (const b of bytes) s += String.fromCharCode(b);
            return {{status: r.status, type: r.headers.get("Content-Type"), body: btoa(s)}};""")
        assert got.get("status") == 200, (key, got)
        assert got["type"] == expected_type(key), key
        assert base64.b64decode(got["body"]) == path.read_bytes(), key
    assert driver.current_url == "velorin://localhost/index.html"


def test_unknown_paths_fall_back_to_the_document(driver):
    got = fetch_async(driver, """
        const r = await fetch("/no/such/file.js?x=1");
        return {status: r.status, type: r.headers.get("Content-Type"), text: await r.text()};""")
    assert got["status"] == 200
    assert got["type"] == "text/html"
    assert got["text"] == (PAGE_DIST / "index.html").read_text(encoding="utf-8")


def test_closing_the_window_like_a_user_exits_zero(launch):
    app = launch()
    window = find_window("Velorin", pid=app.proc.pid)
    time.sleep(1)
    code, _ = app.close(window)
    assert code == 0


def window_props(window: int) -> str:
    return subprocess.run(["xprop", "-id", str(window)], capture_output=True, text=True,
                          check=True).stdout


def client_size(window: int) -> tuple[int, int]:
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                          check=True).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    return width, height


def test_window_settings_size_title_and_icon(launch):
    app = launch()
    window = find_window("Velorin", pid=app.proc.pid)
    time.sleep(1)
    assert client_size(window) == (1100, 720)
    props = window_props(window)
    assert 'WM_NAME(STRING) = "Velorin"' in props or '_NET_WM_NAME(UTF8_STRING) = "Velorin"' in props
    assert "program specified minimum size: 860 by 580" in props
    assert "maximum size" not in props
    assert "_NET_WM_STATE_MAXIMIZED" not in props
    # The window carries one 32 x 32 icon made from the compiled-in pixels.
    icon = subprocess.run(["xprop", "-id", str(window), "-notype", "32c", "_NET_WM_ICON"],
                          capture_output=True, text=True, check=True).stdout
    values = [int(v) for v in icon.split("=", 1)[1].replace(",", " ").split()]
    assert values[:2] == [32, 32]
    assert len(values) == 2 + 32 * 32
    assert all(v >> 24 == 0xFF for v in values[2:]), "every pixel is opaque"
    # Dragging the border smaller stops at the minimum size.
    xdotool("windowsize", str(window), "400", "300")
    time.sleep(1)
    width, height = client_size(window)
    assert (width, height) == (860, 580)
    assert app.close(window)[0] == 0


def test_missing_webview_runtime_shows_the_notice_once_then_stops(launch, home, tmp_path):
    empty = tmp_path / "no-webkit"
    empty.mkdir()
    env = home.env | {"WEBKIT_EXEC_PATH": str(empty)}
    app = launch(env=env)
    notice = find_window("Error", pid=app.proc.pid)
    time.sleep(0.5)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid),
                            "--name", "."], capture_output=True, text=True).stdout.split()
    assert found == [str(notice)], "the notice is the only window"
    xdotool("windowactivate", "--sync", str(notice))
    xdotool("key", "Escape")
    code, err = app.wait()
    assert code == 101
    assert "Failed to setup app: Could not find the webview runtime, make sure it is installed" in err


def test_a_data_folder_that_cannot_be_made_stops_the_start(launch, home, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("a file where the data folder should go")
    app = launch(env=home.env | {"XDG_DATA_HOME": str(blocker)})
    code, err = app.wait()
    assert code == 101
    assert "Failed to setup app: could not create the web view's data folder" in err
