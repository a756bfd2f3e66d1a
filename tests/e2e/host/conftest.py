"""Fixtures that run the real velorin under the X server of the test run."""

import functools
import os
import pathlib
import select
import subprocess
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from Xlib import X, display, protocol

ROOT = pathlib.Path(__file__).resolve().parents[3]
VELORIN = os.environ.get("VELORIN_BIN", str(ROOT / "build/default/host/velorin"))
PAGE_DIST = pathlib.Path(os.environ.get("VELORIN_PAGE_DIST", ROOT / "build/default/page/dist"))

# The users' desktop is French: the program runs under this locale unless a test says why not
# (the `locale` mark). GTK sets the process's locale from these at start, so its dialogs and the
# C library's texts are French then.
FRENCH = "fr_FR.UTF-8"


def pytest_configure(config):
    config.addinivalue_line("markers", "locale(name): the locale the program runs under, with the reason why")


@functools.cache
def installed_locales() -> frozenset[str]:
    """`locale -a`'s names, which write the charset as "utf8"."""
    out = subprocess.run(["locale", "-a"], check=True, capture_output=True, text=True).stdout
    return frozenset(out.split())


def locale_env(name: str) -> dict:
    """LANG and LC_ALL set to `name`, and LANGUAGE to its language or empty (gettext reads it
    first, so one left by the caller would choose the dialogs' language). Fails the test when
    the machine lacks the locale: the program would then run in C without a word."""
    language, _, charset = name.partition(".")
    if "_" not in language:
        return {"LANG": name, "LC_ALL": name, "LANGUAGE": ""}
    if f"{language}.{charset.lower().replace('-', '')}" not in installed_locales():
        pytest.fail(f"the locale {name} is not installed, so the program would not run in it; as root: "
                    f"apt-get install -y locales && localedef -i {language} -f {charset} {name}",
                    pytrace=False)
    return {"LANG": name, "LC_ALL": name, "LANGUAGE": f"{language}:{language.split('_')[0]}"}


# A desktop entry that stands in for the user's browser and mail program: it writes every
# address it is asked to open into a log file.
FAKE_HANDLER = """[Desktop Entry]
Type=Application
Name=Fake handler
Exec={script} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;
"""


class Home:
    """Per-test user folders, with a default handler that logs what it opens."""

    def __init__(self, root: pathlib.Path, locale: str = FRENCH):
        self.root = root
        self.locale = locale
        self.data = root / "data"
        self.cache = root / "cache"
        self.config = root / "config"
        self.opened_log = root / "opened.log"
        for d in (self.data / "applications", self.cache, self.config):
            d.mkdir(parents=True, exist_ok=True)
        script = root / "fake-open"
        script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        script.chmod(0o755)
        (self.data / "applications" / "fake-handler.desktop").write_text(
            FAKE_HANDLER.format(script=script))
        schemes = ("http", "https", "mailto", "tel")
        (self.config / "mimeapps.list").write_text(
            "[Default Applications]\n"
            + "".join(f"x-scheme-handler/{s}=fake-handler.desktop\n" for s in schemes))
        # GLib's download folder; not made here, the host makes it when it needs it.
        self.downloads = root / "Téléchargements"
        (self.config / "user-dirs.dirs").write_text(
            f'XDG_DOWNLOAD_DIR="{self.downloads}"\n', encoding="utf-8")

    @property
    def env(self) -> dict:
        env = dict(os.environ)
        env.update(XDG_DATA_HOME=str(self.data), XDG_CACHE_HOME=str(self.cache),
                   XDG_CONFIG_HOME=str(self.config), GIO_USE_VFS="local", **locale_env(self.locale))
        return env

    @property
    def storage(self) -> pathlib.Path:
        return self.data / "fr.marvessa.velorin"

    def opened(self, wait: float = 5.0) -> list[str]:
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if self.opened_log.exists() and self.opened_log.read_text().strip():
                time.sleep(0.2)
                break
            time.sleep(0.1)
        return self.opened_log.read_text().split() if self.opened_log.exists() else []


@pytest.fixture
def home(tmp_path, request) -> Home:
    mark = request.node.get_closest_marker("locale")
    return Home(tmp_path, mark.args[0] if mark else FRENCH)


@pytest.fixture(scope="session", autouse=True)
def window_manager():
    """Openbox gives the windows frames, so closing and resizing go through a real WM."""
    proc = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    yield
    proc.terminate()
    proc.wait(timeout=10)


def xdotool(*args: str, timeout: float = 20) -> str:
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True,
                          timeout=timeout).stdout


def visible_windows(name: str, pid: int | None = None) -> list[int]:
    """The visible top-level windows with exactly this title."""
    args = ["search", "--onlyvisible", "--name", f"^{name}$"]
    if pid is not None:
        # Both conditions: xdotool matches any one of them unless told otherwise.
        args[1:1] = ["--all", "--pid", str(pid)]
    found = subprocess.run(["xdotool", *args], capture_output=True, text=True)
    return [int(w) for w in found.stdout.split()]


def find_window(name: str, pid: int | None = None, timeout: float = 20) -> int:
    """Waits for a visible top-level window with exactly this title."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ids = visible_windows(name, pid)
        if ids:
            return ids[0]
        time.sleep(0.2)
    raise AssertionError(f"no window named {name!r} appeared")


def close_like_a_user(window: int) -> None:
    """Sends WM_DELETE_WINDOW, as the window manager does for the close button."""
    d = display.Display()
    win = d.create_resource_object("window", window)
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    win.send_event(event, event_mask=X.NoEventMask)
    d.flush()
    d.close()


def process_ended(pid: int) -> bool:
    """Gone, or a zombie its parent has not reaped yet."""
    try:
        state = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return True
    return state in ("Z", "X")


def closed_within(window: int, pid: int, seconds: float) -> bool:
    """Closes the window as a user does (again each second: a busy machine may let a close go
    by) and answers whether the process has ended within `seconds` of the first close."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        close_like_a_user(window)
        step = min(time.monotonic() + 1, deadline)
        while time.monotonic() < step:
            if process_ended(pid):
                return True
            time.sleep(0.05)
    return process_ended(pid)


class Running:
    def __init__(self, proc: subprocess.Popen):
        self.proc = proc

    def close(self, window: int, timeout: float = 30) -> tuple[int, str]:
        """Closes the window as a user does, again if a busy machine let the first go by."""
        deadline = time.monotonic() + timeout
        while True:
            close_like_a_user(window)
            try:
                return self.wait(timeout=3)
            except subprocess.TimeoutExpired:
                if time.monotonic() > deadline:
                    raise

    def wait(self, timeout: float = 20) -> tuple[int, str]:
        _, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, err


@pytest.fixture
def launch(home):
    """Starts velorin with the test's user folders; kills what is still running at the end."""
    started: list[subprocess.Popen] = []

    def start(*args: str, env: dict | None = None) -> Running:
        proc = subprocess.Popen([VELORIN, *args], env=env or home.env, text=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        started.append(proc)
        return Running(proc)

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture
def driver_for(home, monkeypatch):
    """Makes WebKitWebDriver sessions that drive the real velorin (started with --automation)."""
    drivers = []

    def make(h: Home | None = None):
        for key, value in (h or home).env.items():
            monkeypatch.setenv(key, value)
        options = webdriver.WebKitGTKOptions()
        options.binary_location = VELORIN
        options.add_argument("--automation")
        options.set_capability("browserName", "velorin")
        d = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
        d.set_script_timeout(20)
        drivers.append(d)
        return d

    yield make
    for d in drivers:
        try:
            d.quit()
        except Exception:  # the program may already have ended
            pass


@pytest.fixture
def driver(driver_for, home):
    d = driver_for()
    wait_for_page(d)
    # The locale reached the program through WebKitWebDriver: its web view speaks it too.
    language, _, _ = home.locale.partition(".")
    if "_" in language:
        assert d.execute_script("return navigator.language") == language.replace("_", "-")
    return d


def reload_page(d, before: str = "", *args, timeout: float = 20) -> None:
    """Runs `before` in the page, then loads the page again and waits for the new one: the
    reload is asked after the script has answered, and the driver's calls while the old page
    goes are tried again."""
    d.execute_script(before + "; window.__beforeReload = true; setTimeout(() => location.reload(), 50);", *args)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if d.execute_script("return !window.__beforeReload && document.readyState === 'complete'"):
                return
        except WebDriverException:  # between the two documents
            pass
        time.sleep(0.1)
    raise AssertionError("the page did not load again")


def wait_for_page(d, timeout: float = 20) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if d.execute_script("return document.readyState") == "complete":
            return
        time.sleep(0.1)
    raise AssertionError("the page did not finish loading")


def fetch_async(d, script: str):
    """Runs an async function body in the page and returns its result."""
    return d.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async () => {{ {script} }})().then(done, e => done({{error: String(e)}}));")


def line_from(proc: subprocess.Popen, timeout: float) -> str:
    """The next line a helper prints, or "" if it prints none in time."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().strip() if ready else ""


def type_into_file_dialog(title: str, path) -> None:
    """Fills a native file dialog as a user does: its location field, the path, Return.

    The path is pasted, not typed: on a busy machine xdotool loses characters it has to map
    to a spare key first (every accented one), and the dialog then opens another folder."""
    helper = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).with_name("clipboard_source.py")),
                               str(path)], stdout=subprocess.PIPE, text=True)
    try:
        assert line_from(helper, 10) == "ready", "the clipboard helper did not start"
        dialog = find_window(title)
        xdotool("windowactivate", "--sync", str(dialog))
        time.sleep(0.5)
        xdotool("key", "ctrl+l")
        time.sleep(0.3)
        xdotool("key", "ctrl+a")
        xdotool("key", "ctrl+v")
        assert line_from(helper, 10) == "served", "the dialog did not take the paste"
        time.sleep(0.3)
        xdotool("key", "Return")
        # Told by the window, not by its words: a dialog that refuses the path stays open and
        # says why in the user's language.
        deadline = time.monotonic() + 10
        while dialog in visible_windows(title):
            assert time.monotonic() < deadline, f"the dialog {title!r} stayed open after the path {path}"
            time.sleep(0.1)
    finally:
        helper.terminate()
        helper.wait()
