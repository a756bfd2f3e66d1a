"""The real program: serving the compiled-in page, the window, closing, the fatal stops."""

import base64
import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest


from conftest import VELORIN, PAGE_DIST, fetch_async, find_window, process_ended, xdotool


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
    assert list(visible_windows(app.proc.pid).values()) == ["Velorin"], "no notice on a usable data folder"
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


def red_pixels(window: int) -> int:
    """Counts the strongly red pixels of a window, as the screen shows it."""
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkX11", "3.0")
    from gi.repository import Gdk, GdkX11
    display = GdkX11.X11Display.get_default() or Gdk.Display.get_default()
    foreign = GdkX11.X11Window.foreign_new_for_display(display, window)
    pixbuf = Gdk.pixbuf_get_from_window(foreign, 0, 0, foreign.get_width(), foreign.get_height())
    data, stride, n = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    count = 0
    for y in range(pixbuf.get_height()):
        row = data[y * stride:y * stride + pixbuf.get_width() * n]
        for x in range(0, len(row), n):
            r, g, b = row[x], row[x + 1], row[x + 2]
            count += r > 180 and g < 90 and b < 90
    return count


def web_process_environment(program: int, timeout: float = 20) -> dict[str, str]:
    """The environment of the web process a program started (its child or grandchild)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
            try:
                text = stat.read_text()
                parent = int(text.rsplit(")", 1)[1].split()[1])
                grandparent = int((pathlib.Path("/proc") / str(parent) / "stat").read_text()
                                  .rsplit(")", 1)[1].split()[1]) if parent > 1 else 0
                if program not in (parent, grandparent) or "(WebKitWebProces" not in text:
                    continue
                raw = (stat.parent / "environ").read_bytes()
            except (OSError, ValueError, IndexError):
                continue  # a process that ended while it was read
            return dict(e.split("=", 1) for e in raw.decode(errors="replace").split("\0") if "=" in e)
        time.sleep(0.1)
    raise AssertionError(f"no web process of {program} within {timeout} s")


RENDER_NODE = any(p.name.startswith("renderD") for p in pathlib.Path("/dev/dri").glob("*"))


# WebKit's DMA-BUF renderer is turned off on a machine without a GPU render node (it draws
# in software there, and late), in WebKit's own processes too; a value the user set is kept.
@pytest.mark.parametrize("user_setting,expected", [
    (None, None if RENDER_NODE else "1"),
    ("0", "0"),
])
def test_the_renderer_is_chosen_for_the_machine_unless_the_user_chose(launch, home, user_setting, expected):
    env = dict(home.env)
    env.pop("WEBKIT_DISABLE_DMABUF_RENDERER", None)
    if user_setting is not None:
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = user_setting
    app = launch(env=env)
    window = find_window("Velorin", pid=app.proc.pid)
    assert web_process_environment(app.proc.pid).get("WEBKIT_DISABLE_DMABUF_RENDERER") == expected
    assert app.close(window)[0] == 0


def test_missing_webview_runtime_shows_the_notice_once_then_stops(launch, home, tmp_path):
    empty = tmp_path / "no-webkit"
    empty.mkdir()
    env = home.env | {"WEBKIT_EXEC_PATH": str(empty)}
    app = launch(env=env)
    notice = find_window("Erreur", pid=app.proc.pid)
    time.sleep(0.5)
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid),
                            "--name", "."], capture_output=True, text=True).stdout.split()
    assert found == [str(notice)], "the notice is the only window"
    # The error sign is drawn beside the text: Adwaita's is a red disc.
    assert red_pixels(notice) > 200
    xdotool("windowactivate", "--sync", str(notice))
    # The link names this platform's runtime: it opens with the default handler, and the
    # notice stays until it is closed.
    xdotool("key", "shift+Tab")
    xdotool("key", "Return")
    assert home.opened() == ["https://webkitgtk.org/"]
    assert not process_ended(app.proc.pid)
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


def test_a_relative_data_folder_stops_the_start_and_writes_nothing_where_it_was_started(home, tmp_path):
    # No home and no XDG folders: GLib's answer would be relative to the working folder.
    env = {k: v for k, v in home.env.items() if not k.startswith("XDG_")} | {"HOME": ""}
    started = tmp_path / "started-here"
    started.mkdir()
    done = subprocess.run([VELORIN], env=env, cwd=started, capture_output=True, text=True, timeout=60)
    assert done.returncode == 101
    assert "Failed to setup app: the web view's data folder .local/share/fr.marvessa.velorin is not an absolute path" in done.stderr
    assert list(started.iterdir()) == []


@pytest.mark.parametrize("threads", [2, 3, 4])
def test_a_start_without_threads_to_spare_stops_with_its_fatal_line(tmp_path, threads):
    """A thread limit reached while the program is being put together is a fatal stop (101 and
    one line saying why), never an abort with a core dump."""
    if os.geteuid() != 0:
        pytest.skip("needs root to start the program as a user of its own")
    # A user id with no other process, so the limit counts this program's threads alone; its
    # own copy of the program and folders, since pytest's folders are closed to other users.
    uid = 54321
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-threads-"))
    try:
        program = work / "velorin"
        shutil.copy(VELORIN, program)
        shutil.chown(work, uid, uid)
        # No display: past the start-up thread the program then stops at a known place.
        env = {"PATH": "/usr/bin:/bin", "HOME": str(work), "XDG_DATA_HOME": str(work / "data"),
               "XDG_RUNTIME_DIR": str(work)}
        done = subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups",
                               "prlimit", f"--nproc={threads}", str(program)],
                              env=env, capture_output=True, text=True, timeout=60)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    assert done.returncode == 101, (done.returncode, done.stderr)
    assert "terminate called" not in done.stderr
    assert re.search(r"^(unable to create thread with 8MiB stack|error while running the application): ",
                     done.stderr, re.M), done.stderr


def visible_windows(pid: int) -> dict[str, str]:
    """Title of each visible window of a process, by window id."""
    ids = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", "."],
                         capture_output=True, text=True).stdout.split()
    return {w: subprocess.run(["xdotool", "getwindowname", w], capture_output=True,
                              text=True).stdout.strip() for w in ids}


def test_a_data_folder_that_refuses_writes_is_told_once_and_the_program_runs(launch, home):
    home.storage.mkdir(parents=True, exist_ok=True)
    # Immutable: refused even to root, as a read-only mount would.
    subprocess.run(["chattr", "+i", str(home.storage)], check=True)
    title = "Velorin : réglages non conservés"
    try:
        app = launch()
        deadline = time.monotonic() + 20
        while title not in (shown := visible_windows(app.proc.pid)).values() or len(shown) < 2:
            assert time.monotonic() < deadline, shown
            time.sleep(0.2)
        assert sorted(shown.values()) == ["Velorin", title]
        notice = next(w for w, name in shown.items() if name == title)
        time.sleep(0.5)
        xdotool("windowactivate", "--sync", notice)
        xdotool("key", "Escape")
        # The notice goes and the main window stays. A search made while the notice's
        # window is being destroyed can come back empty: asked again until settled.
        deadline = time.monotonic() + 10
        while list((shown := visible_windows(app.proc.pid)).values()) != ["Velorin"]:
            assert time.monotonic() < deadline, shown
            assert app.proc.poll() is None, "the program goes on"
            time.sleep(0.2)
        assert app.proc.poll() is None, "the program goes on"
        assert app.close(int(next(iter(shown))))[0] == 0
    finally:
        subprocess.run(["chattr", "-i", str(home.storage)], check=True)


def test_a_second_start_shows_the_running_window_and_ends(launch):
    first = launch()
    window = find_window("Velorin", pid=first.proc.pid)
    time.sleep(1)
    xdotool("windowminimize", "--sync", str(window))
    assert list(visible_windows(first.proc.pid)) == []
    second = launch()
    code, _ = second.wait(timeout=30)
    assert code == 0
    # The running program was asked to show itself.
    deadline = time.monotonic() + 10
    while list(visible_windows(first.proc.pid).values()) != ["Velorin"]:
        assert time.monotonic() < deadline, "the running window came back"
        time.sleep(0.2)
    assert first.proc.poll() is None
    assert first.close(window)[0] == 0


def test_without_a_session_bus_the_data_folder_lock_keeps_a_second_start_out(launch, home):
    env = home.env | {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"}
    first = launch(env=env)
    window = find_window("Velorin", pid=first.proc.pid)
    second = launch(env=env)
    deadline = time.monotonic() + 20
    while "Velorin : déjà ouvert" not in (shown := visible_windows(second.proc.pid)).values():
        assert time.monotonic() < deadline, shown
        time.sleep(0.2)
    assert list(shown.values()) == ["Velorin : déjà ouvert"], "no second main window"
    xdotool("windowactivate", "--sync", next(iter(shown)))
    xdotool("key", "Escape")
    assert second.wait()[0] == 0
    assert first.proc.poll() is None
    assert first.close(window)[0] == 0


@pytest.mark.parametrize("signal", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_an_end_signal_closes_the_program_as_the_window_does(launch, signal):
    app = launch()
    find_window("Velorin", pid=app.proc.pid)
    time.sleep(1)
    app.proc.send_signal(signal)
    code, _ = app.wait(timeout=20)
    assert code == 0
    # The lock went with the process: the next start is not refused.
    again = launch()
    window = find_window("Velorin", pid=again.proc.pid)
    assert list(visible_windows(again.proc.pid).values()) == ["Velorin"]
    assert again.close(window)[0] == 0
