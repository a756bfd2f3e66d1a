"""The version button and the start-up update banner, on the whole page with
a fake host and a version service on a loopback server of its own.

The page is built here with the version service's address pointing at that
server, so every notice comes through the web view's own request."""

import http.server
import json
import os
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import HERE, REPO, wait_for

pytestmark = pytest.mark.skipif(
    bool(os.environ.get("VELORIN_TEST_PAGE_URL")),
    reason="needs a page built against the test's version service and a fake host",
)

GREEN = "rgb(22, 163, 74)"
WHITE = "rgb(255, 255, 255)"
DOWNLOAD = "https://velorin.example/telecharger"
OFFER = {"rid": 41, "currentVersion": "2.1.2", "version": "2.2.0", "date": None, "body": None,
         "rawJson": {"version": "2.2.0"}}
NOTICE = {"ok": True, "version": "2.1.10", "download_url": DOWNLOAD}
NO_NOTICE = {"ok": False}
CHECK = "plugin:updater|check"
INSTALL = "plugin:updater|download_and_install"
RESTART = "plugin:process|restart"

# Runs before the fake host and the page script. Each host address answers
# from its queue in turn: {"answer": value}, {"fail": {kind, message}} (see
# fail) or {"hold": true}, which waits for window.release(address, outcome).
# window.open is recorded.
SETUP = """
window.openedWindows = [];
window.open = (url, target) => { window.openedWindows.push([url, target]); return null; };
window.held = {};
window.release = (address, outcome) => {
  const { resolve, reject } = window.held[address].shift();
  if ("fail" in outcome) reject(outcome.fail); else resolve(outcome.answer);
};
const queues = %s;
const settle = (outcome, address) => {
  if (!outcome) return Promise.reject({ kind: "unknown-command", message: "no answer for " + address });
  if (outcome.hold) return new Promise((resolve, reject) => (window.held[address] ??= []).push({ resolve, reject }));
  return "fail" in outcome ? Promise.reject(outcome.fail) : Promise.resolve(outcome.answer);
};
window.fakeHostHandlers = {};
for (const [address, outcomes] of Object.entries(queues)) {
  window.fakeHostHandlers[address] = () => settle(outcomes.shift(), address);
}
"""


def fail(kind, message):
    """A host address's failure, as the host's services name it."""
    return {"fail": {"kind": kind, "message": message}}


class VersionService(http.server.BaseHTTPRequestHandler):
    """GET /version answers the next queued (status, body, cross-origin allowed); the last one repeats."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        state = self.server.state
        state["requests"].append({"path": self.path, "headers": dict(self.headers)})
        answers = state["answers"]
        status, body, cors = answers.pop(0) if len(answers) > 1 else answers[0]
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if cors:
            self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class PageServer(http.server.SimpleHTTPRequestHandler):
    """The built page, with the test's setup script and, on ?fakehost, the fake host."""

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        state = self.server.state
        if path == "/__test__/setup.js":
            return self.send_text(state["setup"], "text/javascript")
        if path == "/__test__/fake-host.js":
            return self.send_text((HERE / "fake-host.js").read_text(encoding="utf-8"), "text/javascript")
        if path == "/index.html":
            state["loads"] += 1
            scripts = '<script src="/__test__/setup.js"></script>'
            if "fakehost" in query.split("&"):
                scripts += '<script src="/__test__/fake-host.js"></script>'
            html = (self.server.root / "index.html").read_text(encoding="utf-8")
            return self.send_text(html.replace("<head>", "<head>\n" + scripts, 1), "text/html")
        return super().do_GET()

    def send_text(self, text, ctype):
        body = text.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", ctype + "; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start(handler, state, **attrs):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.state = state
    for key, value in attrs.items():
        setattr(server, key, value)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@pytest.fixture(scope="module")
def service():
    state = {"requests": [], "answers": [(200, NO_NOTICE, True)]}
    server = start(VersionService, state)
    state["url"] = f"http://127.0.0.1:{server.server_port}"
    yield state
    server.shutdown()


@pytest.fixture(scope="module")
def site(service):
    with tempfile.TemporaryDirectory(prefix="velorin-updates-") as out:
        subprocess.run(
            ["node", "node_modules/vite/bin/vite.js", "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"],
            cwd=REPO / "page", check=True, env={**os.environ, "VELORIN_VERSION_SERVICE_URL": service["url"]},
        )
        state = {"setup": "", "loads": 0}
        server = start(
            lambda *a, **k: PageServer(*a, directory=out, **k), state, root=Path(out))
        state["base"] = f"http://127.0.0.1:{server.server_port}"
        yield state
        server.shutdown()


class UpdatesPage:
    def __init__(self, driver, site, service):
        self.driver = driver
        self.site = site
        self.service = service

    def open(self, host=None, versions=((200, NO_NOTICE, True),)):
        """host: address → list of outcomes, or None for no bridge at all."""
        self.service["requests"].clear()
        self.service["answers"][:] = list(versions)
        self.site["setup"] = SETUP % json.dumps(host or {})
        url = self.site["base"] + "/index.html" + ("?fakehost" if host is not None else "")
        self.driver.get(url)
        wait_for(lambda: self.text() == "v2.1.2", what="version button set")
        return self

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def text(self):
        return self.js("return document.getElementById('btn-version')?.textContent ?? null")

    def button(self):
        return self.js(
            "const b = document.getElementById('btn-version');"
            "return {text: b.textContent, disabled: b.disabled, background: getComputedStyle(b).backgroundColor,"
            " color: getComputedStyle(b).color}")

    def click(self, element_id="btn-version"):
        self.driver.find_element("id", element_id).click()

    def calls(self, address):
        return self.js("return (window.fakeHostCalls || []).filter((c) => c.address === arguments[0])", address)

    def held(self, address):
        return self.js("return (window.held[arguments[0]] || []).length", address)

    def release(self, address, outcome):
        self.js("window.release(arguments[0], arguments[1])", address, outcome)

    def banner(self):
        return self.js(
            "const b = document.getElementById('update-banner');"
            "return {shown: getComputedStyle(b).display !== 'none', text: b.innerText.trim(),"
            " version: document.getElementById('update-version')?.textContent ?? null}")

    def opened(self):
        return self.js("return window.openedWindows")

    def wait_text(self, text, timeout=10.0):
        wait_for(lambda: self.text() == text, timeout=timeout, what=f"button text {text!r}")
        return time.monotonic()


@pytest.fixture
def updates(sized_driver, site, service):
    return UpdatesPage(sized_driver, site, service)


def test_button_offer_installs_on_click_and_a_failure_reloads_the_page(updates, site):
    p = updates.open(host={CHECK: [fail("network", "offline"), {"hold": True}], INSTALL: [{"hold": True}]})
    # The start-up check failed: the version service was asked, and said nothing new.
    wait_for(lambda: len(p.service["requests"]) == 1, what="start-up notice request")
    assert p.banner()["shown"] is False

    p.click()
    wait_for(lambda: p.held(CHECK) == 1, what="button check")
    assert p.text() == "⟳ Vérification…"
    # A click while the check runs starts no second one.
    p.click()
    p.release(CHECK, {"answer": OFFER})
    p.wait_text("↑ v2.2.0 — Installer")
    assert p.button() == {"text": "↑ v2.2.0 — Installer", "disabled": False, "background": GREEN, "color": WHITE}
    assert len(p.calls(CHECK)) == 2
    assert len(p.service["requests"]) == 1  # an offer leaves the version service alone

    p.click()
    wait_for(lambda: p.held(INSTALL) == 1, what="download")
    assert p.button()["text"] == "⬇ Téléchargement…" and p.button()["disabled"] is True
    (download,) = p.calls(INSTALL)
    assert download["args"]["rid"] == 41 and download["args"]["onEvent"].startswith("__CHANNEL__:")
    assert len(p.calls(CHECK)) == 2  # the offer's click installs only

    loads = site["loads"]
    p.js("window.beforeReload = true")
    p.release(INSTALL, fail("signature", "signature mismatch"))
    failed_at = p.wait_text("✗ Échec")
    assert p.button() == {"text": "✗ Échec", "disabled": False, "background": GREEN, "color": WHITE}
    assert p.calls(RESTART) == []
    assert p.js("return document.getElementById('error-banner')") is None
    # The offer is released in the host before the page goes.
    assert [c["args"] for c in p.calls("plugin:resources|close")] == [{"rid": 41}]
    wait_for(lambda: site["loads"] == loads + 1, timeout=6, what="reload")
    assert 2.5 <= time.monotonic() - failed_at <= 4.5
    p.wait_text("v2.1.2")
    assert p.js("return window.beforeReload === undefined")


def test_button_install_that_succeeds_asks_for_the_restart(updates):
    p = updates.open(host={CHECK: [{"answer": None}, {"answer": OFFER}], INSTALL: [{"answer": None}],
                           RESTART: [{"hold": True}]})
    p.click()
    p.wait_text("↑ v2.2.0 — Installer")
    p.click()
    wait_for(lambda: p.held(RESTART) == 1, what="restart")
    assert [c["address"] for c in p.js("return window.fakeHostCalls")
            if c["address"] in (INSTALL, RESTART)] == [INSTALL, RESTART]
    assert p.calls(RESTART)[0]["args"] == {}
    assert p.button()["text"] == "⬇ Téléchargement…" and p.button()["disabled"] is True


def test_button_notice_opens_the_download_page_in_a_new_window(updates):
    p = updates.open(host={CHECK: [{"answer": None}, {"answer": None}]},
                     versions=[(200, NO_NOTICE, True), (200, NOTICE, True)])
    wait_for(lambda: len(p.service["requests"]) == 1, what="start-up notice request")
    p.click()
    p.wait_text("↑ v2.1.10 dispo")
    assert p.button() == {"text": "↑ v2.1.10 dispo", "disabled": False, "background": GREEN, "color": WHITE}
    p.click()
    p.click()
    assert p.opened() == [[DOWNLOAD, "_blank"], [DOWNLOAD, "_blank"]]
    # No further check, and the notice stays.
    assert len(p.calls(CHECK)) == 2 and len(p.service["requests"]) == 2
    time.sleep(2.5)
    assert p.text() == "↑ v2.1.10 dispo"


@pytest.mark.parametrize("check, version, service_asked", [
    ({"answer": None}, (200, NO_NOTICE, True), True),
    ({"answer": None}, (200, {**NOTICE, "version": "2.1.2"}, True), True),
    ({"answer": None}, (200, {**NOTICE, "version": "2.0.9"}, True), True),
], ids=["no-notice", "same-version", "older-version"])
def test_button_up_to_date_for_two_seconds_then_idle(updates, check, version, service_asked):
    p = updates.open(host={CHECK: [{"answer": None}, check, check]},
                     versions=[(200, NO_NOTICE, True), version, version])
    wait_for(lambda: len(p.service["requests"]) == 1, what="start-up notice request")
    p.click()
    shown_at = p.wait_text("✓ v2.1.2")
    assert len(p.service["requests"]) == (2 if service_asked else 1)
    idle_at = p.wait_text("v2.1.2", timeout=5)
    assert 1.5 <= idle_at - shown_at <= 3.0
    # Idle again means the check runs again.
    p.click()
    p.wait_text("✓ v2.1.2")
    assert len(p.calls(CHECK)) == 3


@pytest.mark.parametrize("version, shown", [
    ((200, NO_NOTICE, True), "⚠ Vérification impossible"),
    # The version service is still asked, and its notice counts.
    ((200, NOTICE, True), "↑ v2.1.10 dispo"),
], ids=["no-notice", "notice"])
def test_a_failed_check_is_shown_as_such_and_never_as_up_to_date(updates, version, shown):
    reason = "the update server did not answer in time for url (https://u.example/): Operation timed out"
    p = updates.open(host={CHECK: [{"answer": None}, fail("network", reason), {"answer": None}]},
                     versions=[(200, NO_NOTICE, True), version, (200, NO_NOTICE, True)])
    wait_for(lambda: len(p.service["requests"]) == 1, what="start-up notice request")
    p.click()
    p.wait_text(shown)
    assert len(p.service["requests"]) == 2
    if shown != "⚠ Vérification impossible":
        return
    assert p.js("return document.getElementById('btn-version').title") == reason
    assert p.button()["disabled"] is False
    # It stays until the next click, which checks again and clears the reason.
    time.sleep(2.5)
    assert p.text() == "⚠ Vérification impossible"
    p.click()
    p.wait_text("✓ v2.1.2")
    assert p.js("return document.getElementById('btn-version').title") == ""
    assert len(p.calls(CHECK)) == 3


def test_an_installer_that_did_not_start_keeps_the_page_and_names_the_folder(updates, site):
    folder = "/tmp/Velorin-2.2.0-updater-Ab12Cd/"
    refusal = ("The installer could not be started (`/usr/bin/gio` exited with status 2: no handler)."
               " The update file is kept in " + folder)
    p = updates.open(host={CHECK: [{"answer": None}, {"answer": OFFER}],
                           INSTALL: [fail("io", refusal), {"hold": True}]})
    p.click()
    p.wait_text("↑ v2.2.0 — Installer")
    loads = site["loads"]
    p.click()
    p.wait_text("✗ Échec")
    wait_for(lambda: p.js("return document.getElementById('error-banner')?.textContent ?? null")
             == f"La mise à jour n'a pas pu être lancée. Le fichier est dans {folder}.", what="error banner")
    assert p.js("return getComputedStyle(document.getElementById('error-banner')).backgroundColor") \
        == "rgb(239, 68, 68)"
    assert p.js("return document.getElementById('btn-version').title") == refusal
    assert p.calls(RESTART) == []
    # No reload: the banner stays readable, and a click tries the install again.
    time.sleep(4)
    assert site["loads"] == loads
    p.click()
    wait_for(lambda: p.held(INSTALL) == 1, what="second install")
    assert p.text() == "⬇ Téléchargement…"


def test_an_offer_found_right_after_up_to_date_is_not_overwritten(updates):
    p = updates.open(host={CHECK: [{"answer": None}, {"answer": None}, {"answer": OFFER}]})
    p.click()
    p.wait_text("✓ v2.1.2")
    p.click()
    p.wait_text("↑ v2.2.0 — Installer")
    time.sleep(2.5)
    assert p.text() == "↑ v2.2.0 — Installer"


def test_offer_banner_stays_and_a_failed_install_can_be_retried(updates):
    p = updates.open(host={CHECK: [{"answer": OFFER}], INSTALL: [{"hold": True}, {"hold": True}],
                           RESTART: [{"hold": True}]})
    wait_for(lambda: p.banner()["shown"], what="offer banner")
    shown_at = time.monotonic()
    assert p.banner() == {
        "shown": True, "version": "Version 2.2.0 disponible — cliquez pour installer",
        "text": "Mise à jour disponible\nVersion 2.2.0 disponible — cliquez pour installer — Cliquez pour télécharger"}
    style = p.js(
        "const s = getComputedStyle(document.getElementById('update-banner'));"
        "return [s.display, s.position, s.bottom, s.right, s.backgroundColor, s.color, s.cursor, s.maxWidth, s.zIndex]")
    assert style == ["block", "fixed", "20px", "20px", "rgb(30, 64, 175)", WHITE, "pointer", "280px", "1000"]
    assert p.service["requests"] == []  # an offer leaves the version service alone

    p.click("update-banner")
    wait_for(lambda: p.held(INSTALL) == 1, what="first download")
    assert p.banner()["text"] == "Téléchargement de la mise à jour…"
    # One download at a time.
    p.click("update-banner")
    time.sleep(0.3)
    assert len(p.calls(INSTALL)) == 1
    p.release(INSTALL, fail("network", "download failed"))
    failure = "Échec de la mise à jour. Réessaie depuis le bouton de version en haut."
    wait_for(lambda: p.banner()["text"] == failure, what="failure text")
    assert p.calls(RESTART) == []

    p.click("update-banner")
    wait_for(lambda: p.held(INSTALL) == 1, what="second download")
    assert [c["args"]["rid"] for c in p.calls(INSTALL)] == [41, 41]
    p.release(INSTALL, {"answer": None})
    wait_for(lambda: p.held(RESTART) == 1, what="restart")
    assert len(p.calls(CHECK)) == 1
    # The offer banner never hides by itself.
    time.sleep(max(0.0, shown_at + 11 - time.monotonic()))
    assert p.banner()["shown"] is True


def test_notice_banner_opens_the_download_page_and_hides_after_ten_seconds(updates):
    p = updates.open(host={CHECK: [{"answer": None}]}, versions=[(200, NOTICE, True)])
    wait_for(lambda: p.banner()["shown"], what="notice banner")
    shown_at = time.monotonic()
    assert p.banner() == {"shown": True, "version": "Version 2.1.10",
                          "text": "Mise à jour disponible\nVersion 2.1.10 — Cliquez pour télécharger"}
    (request,) = p.service["requests"]
    assert request["path"] == "/version"
    # A plain GET from the page: nothing that would call for a preflight.
    assert request["headers"]["Origin"] == p.site["base"]
    assert "Content-Type" not in request["headers"]
    p.click("update-banner")
    assert p.opened() == [[DOWNLOAD, "_blank"]]
    assert p.banner()["shown"] is True
    wait_for(lambda: not p.banner()["shown"], timeout=14, what="notice banner hidden")
    assert 9.0 <= time.monotonic() - shown_at <= 11.5


def test_without_the_bridge_no_updater_is_asked_and_the_version_service_is(updates):
    p = updates.open(host=None, versions=[(200, NOTICE, True)])
    wait_for(lambda: p.banner()["shown"], what="notice banner")
    assert p.banner()["version"] == "Version 2.1.10"
    p.click()
    p.wait_text("↑ v2.1.10 dispo")
    assert len(p.service["requests"]) == 2
    # The updater and process modules were never even loaded.
    scripts = p.js("return performance.getEntriesByType('resource').map((e) => e.name)")
    assert any("/assets/index-" in s for s in scripts)
    assert not [s for s in scripts if "/assets/updater-" in s or "/assets/process-" in s]
    assert p.js("return typeof window.hostBridge") == "undefined"
    # Before the page script runs the markup holds the placeholder and an empty banner.
    markup = p.driver.execute_async_script(
        "const done = arguments[0];"
        "fetch('/index.html').then((r) => r.text()).then((t) => {"
        " const d = new DOMParser().parseFromString(t, 'text/html');"
        " done([d.getElementById('btn-version').textContent, d.getElementById('update-version').textContent]); });")
    assert markup == ["v…", ""]


@pytest.mark.parametrize("answer, notice", [
    ((200, NOTICE, False), False),  # the service does not let the page read its answer
    ((200, b"<html>Bad gateway</html>", True), False),
    ((502, b"", True), False),
    ((200, {**NOTICE, "ok": False}, True), False),
    ((200, {**NOTICE, "download_url": "javascript:alert(1)"}, True), False),
    ((503, NOTICE, True), True),  # the body counts whatever the status
], ids=["no-cross-origin", "not-json", "empty", "ok-false", "script-address", "error-status"])
def test_version_service_answers(updates, answer, notice):
    p = updates.open(host=None, versions=[answer])
    # The button's check runs after the start-up's and ends the same way.
    p.click()
    p.wait_text("↑ v2.1.10 dispo" if notice else "✓ v2.1.2")
    banner = p.banner()
    assert (banner["shown"], banner["version"]) == ((True, "Version 2.1.10") if notice else (False, ""))
    assert p.js("return document.getElementById('error-banner')") is None
