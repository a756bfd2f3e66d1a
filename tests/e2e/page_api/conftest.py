"""Fixtures: a loopback server for the harness page, and WebKitGTK's MiniBrowser driven by WebDriver.

Run under: xvfb-run -a dbus-run-session -- /usr/bin/python3 -m pytest tests/e2e/page_api
"""

import html
import http.server
import json
import threading
import urllib.parse
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.support.ui import WebDriverWait

HERE = Path(__file__).resolve().parent
SCRIPTS = HERE.parents[2] / "config" / "page-api"
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
WEBDRIVER = "/usr/bin/WebKitWebDriver"

# The order in which the host injects them: the services' own scripts, then the page API.
SERVICE_SCRIPTS = ["service/opener-links.js", "service/dialog-alert.js", "service/shell-links.js"]
API_SCRIPTS = ["1-core.js", "2-dialog.js", "3-fs.js", "4-opener.js", "5-process.js", "6-shell.js", "7-updater.js"]

LINKS = """
<a id="blank-https" href="https://example.org/a" target="_blank">blank https</a>
<a id="plain-https" href="https://example.org/b">plain https</a>
<a id="blank-ftp" href="ftp://example.org/c" target="_blank">blank ftp</a>
<a id="plain-ftp" href="ftp://example.org/d">plain ftp</a>
<a id="blank-mailto" href="mailto:ab@example.org" target="_blank">blank mailto</a>
<a id="plain-tel" href="tel:+33123456789">plain tel</a>
<a id="blank-nested" href="https://example.org/e" target="_blank"><span id="nested-span">nested</span></a>
<a id="no-href" target="_blank">no href</a>
<button id="handled" type="button">handled</button>
"""


def harness_page(query):
    bridge = query.get("bridge", ["1"])[0] == "1"
    scripts = [s for s in query.get("scripts", [""])[0].split(",") if s]
    tags = [
        "<script>window.__errors = [];"
        " window.addEventListener('error', (e) => window.__errors.push(String(e.message)));</script>"
    ]
    if bridge:
        tags.append('<script src="/fake_bridge.js"></script>')
    tags.append("<script>window.__globalsBefore = null; window.__globalsBefore = Object.getOwnPropertyNames(window);</script>")
    tags += [f'<script src="/page-api/{html.escape(s)}"></script>' for s in scripts]
    tags.append("<script>window.__globalsAfter = Object.getOwnPropertyNames(window);</script>")
    # Runs after the services' window listener: notes whether the click was taken, then keeps the
    # harness page in place whatever the link.
    tail = """<script>
window.__clicks = [];
window.addEventListener("click", (event) => {
  window.__clicks.push({ prevented: event.defaultPrevented });
  event.preventDefault();
});
</script>"""
    return (
        '<!doctype html><html><head><meta charset="UTF-8"><title>harness</title>'
        + "".join(tags)
        + "</head><body>"
        + LINKS
        + tail
        + "</body></html>"
    )


def pytest_configure(config):
    # Debian's selenium 4.8 warns about its own WebKitGTK options.
    config.addinivalue_line("filterwarnings", "ignore::DeprecationWarning:selenium.*")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/harness.html":
            self.reply(harness_page(urllib.parse.parse_qs(url.query)).encode(), "text/html; charset=utf-8")
            return
        if url.path == "/fake_bridge.js":
            self.reply((HERE / "fake_bridge.js").read_bytes(), "text/javascript")
            return
        if url.path.startswith("/page-api/"):
            name = url.path[len("/page-api/"):]
            if name in SERVICE_SCRIPTS + API_SCRIPTS:
                self.reply((SCRIPTS / name).read_bytes(), "text/javascript")
                return
        self.send_error(404)

    def reply(self, body, media_type):
        self.send_response(200)
        self.send_header("Content-Type", media_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="session")
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.fixture(scope="session")
def driver():
    options = webdriver.WebKitGTKOptions()
    options.binary_location = MINIBROWSER
    options.add_argument("--automation")
    d = webdriver.WebKitGTK(executable_path=WEBDRIVER, options=options)
    d.set_script_timeout(20)
    yield d
    d.quit()


class ScriptError(Exception):
    """A rejection or exception inside the page, with its text."""


class Page:
    def __init__(self, driver, server):
        self.driver = driver
        self.server = server

    def load(self, scripts=SERVICE_SCRIPTS + API_SCRIPTS, bridge=True):
        query = urllib.parse.urlencode({"bridge": "1" if bridge else "0", "scripts": ",".join(scripts)})
        self.driver.get(f"{self.server}/harness.html?{query}")
        WebDriverWait(self.driver, 10).until(
            lambda d: d.execute_script("return document.readyState") == "complete"
        )
        return self

    def run(self, body):
        """Runs an async function body in the page; answers its JSON result or raises ScriptError."""
        outcome = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "(async () => {" + body + "})().then("
            "  (value) => done({ ok: JSON.stringify(value === undefined ? null : value) }),"
            "  (error) => done({ error: String(error) }));"
        )
        if "error" in outcome:
            raise ScriptError(outcome["error"])
        return json.loads(outcome["ok"])

    def calls(self):
        return self.run("return window.__calls;")

    def answer(self, address, **answer):
        self.run(f"window.__answer({json.dumps(address)}, {json.dumps(answer)});")


@pytest.fixture
def page(driver, server):
    return Page(driver, server)
