"""Fixtures for the page's browser tests: loopback servers, the WebKitGTK
driver, the built page and the module harness.

Environment:
  VELORIN_TEST_BROWSER   program WebKitWebDriver drives (default: MiniBrowser)
  VELORIN_TEST_PAGE_URL  base URL of the page under test (default: the built
                         page on a loopback server, e.g. velorin://localhost/)
"""

import contextlib
import functools
import http.server
import os
import subprocess
import tempfile
import threading
import time
import warnings
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException

REPO = Path(__file__).resolve().parents[3]
HERE = Path(__file__).resolve().parent
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
WINDOW = (1280, 900)


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        ".js": "text/javascript",
        ".mjs": "text/javascript",
        ".css": "text/css",
        ".html": "text/html",
        ".pdf": "application/pdf",
    }

    def __init__(self, *args, inject_host=False, **kwargs):
        self.inject_host = inject_host
        super().__init__(*args, **kwargs)

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        if self.inject_host and path == "/__test__/fake-host.js":
            return self.send_bytes((HERE / "fake-host.js").read_bytes(), "text/javascript")
        if self.inject_host and path in ("/", "/index.html") and "fakehost" in query.split("&"):
            # The fake bridge must exist before the page script runs.
            html = (Path(self.directory) / "index.html").read_text(encoding="utf-8")
            html = html.replace("<head>", '<head>\n<script src="/__test__/fake-host.js"></script>', 1)
            return self.send_bytes(html.encode("utf-8"), "text/html")
        return super().do_GET()

    def send_bytes(self, body, ctype):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(root, **kwargs):
    handler = functools.partial(Handler, directory=str(root), **kwargs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="session")
def repo_server():
    server = serve(REPO)
    yield f"http://127.0.0.1:{server.server_port}"
    server.shutdown()


@pytest.fixture(scope="session")
def built_page():
    """The page the build made (VELORIN_PAGE_DIST), else one built from the current sources."""
    if os.environ.get("VELORIN_PAGE_DIST"):
        yield Path(os.environ["VELORIN_PAGE_DIST"])
        return
    with tempfile.TemporaryDirectory(prefix="velorin-page-") as out:
        subprocess.run(
            ["node", "node_modules/vite/bin/vite.js", "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"],
            cwd=REPO / "page", check=True,
        )
        yield Path(out)


@pytest.fixture(scope="session")
def page_base_url(built_page):
    override = os.environ.get("VELORIN_TEST_PAGE_URL")
    if override:
        yield override.rstrip("/") + "/"
        return
    server = serve(built_page, inject_host=True)
    yield f"http://127.0.0.1:{server.server_port}/"
    server.shutdown()


def start_driver():
    """A driven browser of its own; the caller quits it."""
    options = webdriver.WebKitGTKOptions()
    options.binary_location = os.environ.get("VELORIN_TEST_BROWSER", MINIBROWSER)
    options.add_argument("--automation")
    if "VELORIN_TEST_BROWSER" in os.environ:
        # The program names itself to the driver, and keeps its storage in a folder of the run.
        options.set_capability("browserName", "velorin")
        home = tempfile.mkdtemp(prefix="velorin-page-")
        os.environ["XDG_DATA_HOME"] = os.path.join(home, "data")
        os.environ["XDG_CACHE_HOME"] = os.path.join(home, "cache")
    drv = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
    drv.set_script_timeout(30)
    return drv


@contextlib.contextmanager
def own_browser():
    """A sized browser of its own, quit on leaving. WebKit's web process can crash when a
    worker that has drawn text ends (terminated, or with its page), as the stamping worker
    does: cases that leave such a worker behind use one, so that no other case shares it."""
    drv = start_driver()
    try:
        drv.set_window_size(*WINDOW)
        yield drv
    finally:
        quit_quietly(drv)


def answers(drv):
    try:
        return drv.execute_script("return 1") == 1
    except WebDriverException:
        return False


def quit_quietly(drv):
    with contextlib.suppress(WebDriverException):
        drv.quit()


@pytest.fixture(scope="session")
def shared_browser():
    """The browser the cases share, made again when WebKit lost it (see own_browser)."""
    held = {}
    yield held
    if "driver" in held:
        quit_quietly(held["driver"])


@pytest.fixture
def driver(shared_browser):
    drv = shared_browser.get("driver")
    if drv is None or not answers(drv):
        if drv is not None:
            quit_quietly(drv)
            warnings.warn("the shared browser was lost after an earlier case; a new one is started")
        drv = shared_browser["driver"] = start_driver()
    yield drv
    if "VELORIN_TEST_BROWSER" not in os.environ:
        # Leave the case's page here, so that a web process lost with it is lost with its own case.
        with contextlib.suppress(WebDriverException):
            drv.get("about:blank")


@pytest.fixture
def sized_driver(driver):
    driver.set_window_size(*WINDOW)
    return driver


def wait_for(fn, timeout=10.0, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


class Page:
    """The whole page, opened with chosen local storage and, where the page
    is served by the test, with or without a fake host."""

    def __init__(self, driver, base_url):
        self.driver = driver
        self.base_url = base_url

    def open(self, storage=None, fake_host=False):
        d = self.driver
        url = self.base_url + "index.html"
        if fake_host and not os.environ.get("VELORIN_TEST_PAGE_URL"):
            url += "?fakehost"
        d.get(self.base_url + "index.html")
        d.execute_script(
            "localStorage.clear();"
            "for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v);",
            storage or {},
        )
        d.get(url)
        wait_for(lambda: d.execute_script("return document.readyState === 'complete'"), what="page load")
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)


@pytest.fixture
def page(sized_driver, page_base_url):
    return Page(sized_driver, page_base_url)


class Harness:
    """The module harness page: page markup and styles, modules on window.harness."""

    def __init__(self, driver, base_url):
        self.driver = driver
        driver.get(base_url + "/tests/e2e/page/harness/index.html")
        wait_for(
            lambda: driver.execute_script("return document.documentElement.dataset.harnessReady === '1'"),
            what="harness",
        )

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def run(self, body, *args):
        """Runs an async function body; `h` is window.harness, `args` the arguments."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const args = Array.from(arguments).slice(0, -1);"
            "const h = window.harness;"
            f"(async () => {{ {body} }})().then(done, (e) => done({{__error: String(e && e.stack || e)}}));",
            *args,
        )

    def call(self, body, *args):
        result = self.run(body, *args)
        if isinstance(result, dict) and "__error" in result:
            raise AssertionError(result["__error"])
        return result


@pytest.fixture
def harness(sized_driver, repo_server):
    return Harness(sized_driver, repo_server)
