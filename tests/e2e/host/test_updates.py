"""The update check and download in the real program, through the page's updater API.

Against the default build the endpoint is the maker's host, which resolves nowhere: the check
must fail quickly with the HTTP client's text. Against a build whose endpoint is
https://127.0.0.1:$VELORIN_UPDATE_PORT/updater/{{target}}/{{arch}}/{{current_version}} and whose
key is the minisign pair $VELORIN_UPDATE_KEY (.sec, with .pub beside it), a loopback HTTPS server
with a throwaway CA answers instead.
"""

import http.server
import io
import json
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import threading
import time
import zipfile

import pytest

from conftest import fetch_async, wait_for_page

PORT = os.environ.get("VELORIN_UPDATE_PORT")
KEY = os.environ.get("VELORIN_UPDATE_KEY")
LOOPBACK = PORT is not None and KEY is not None
CHECK_PATH = "/updater/linux/x86_64/2.1.2"

CHECK = """
    try {
        const update = await hostBridge.updater.check();
        return update === null ? null : {version: update.version, rid: update.rid,
                                         current: update.currentVersion, available: update.available};
    } catch (e) { return {error: String(e)}; }
"""


@pytest.mark.skipif(LOOPBACK, reason="this build names a loopback update server")
def test_check_against_the_unresolvable_maker_host_fails_with_the_client_text(driver):
    got = fetch_async(driver, CHECK)
    assert got == {"error": "error sending request for url (https://updates.velorin.invalid"
                            + CHECK_PATH + ")"}
    # The program goes on answering.
    assert fetch_async(driver, 'return await hostBridge.core.invoke("plugin:app|name")') == "Velorin"


class Routes(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    table: dict = {}

    def log_message(self, *args):
        pass

    def do_GET(self):
        entry = self.table.get(self.path, (404, b""))
        if callable(entry):
            return entry(self)
        status, body = entry
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.fixture
def update_server(tmp_path, monkeypatch):
    subprocess.run(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Velorin e2e CA' "
        "-keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem",
        shell=True, check=True, cwd=tmp_path, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(PORT)), Routes)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "server.pem", tmp_path / "server.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "ca.pem"))
    Routes.table = {}
    yield Routes.table
    server.shutdown()
    server.server_close()


def silent(handler):
    """Takes the request and never answers it."""
    time.sleep(25)


def trickle(data: bytes):
    def answer(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data[: len(data) // 2])
        handler.wfile.flush()
        for i in range(len(data) // 2, len(data)):
            time.sleep(1)
            handler.wfile.write(data[i:i + 1])
            handler.wfile.flush()
    return answer


def redirect(location: str):
    def answer(handler):
        handler.send_response(302)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return answer


@pytest.fixture
def untrusted_server(tmp_path):
    """A second HTTPS server whose self-signed certificate no one trusts."""
    subprocess.run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=127.0.0.1'"
                   " -addext subjectAltName=IP:127.0.0.1 -keyout bad.key -out bad.pem",
                   shell=True, check=True, cwd=tmp_path, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Routes)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "bad.pem", tmp_path / "bad.key")
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"https://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


@pytest.fixture
def update_folders():
    """The program's update folders made during the test, removed after it."""
    before = set(pathlib.Path("/tmp").glob("Velorin-2.2.0-updater-*"))
    found = lambda: sorted(set(pathlib.Path("/tmp").glob("Velorin-2.2.0-updater-*")) - before)
    yield found
    for folder in found():
        shutil.rmtree(folder, ignore_errors=True)


def sign(tmp_path: pathlib.Path, data: bytes) -> str:
    import base64
    payload = tmp_path / "payload"
    payload.write_bytes(data)
    subprocess.run(["minisign", "-S", "-s", KEY, "-m", str(payload), "-t", "e2e"], check=True,
                   capture_output=True)
    return base64.b64encode((tmp_path / "payload.minisig").read_bytes()).decode()


def manifest(version: str, url: str, signature: str) -> bytes:
    return json.dumps({"version": version, "url": url, "signature": signature}).encode()


@pytest.mark.skipif(not LOOPBACK, reason="needs the build that names the loopback update server")
def test_check_offers_only_a_newer_release(update_server, driver_for, tmp_path):
    update_server[CHECK_PATH] = (200, manifest("2.1.2", f"https://127.0.0.1:{PORT}/f", "s"))
    driver = driver_for()
    wait_for_page(driver)
    assert fetch_async(driver, CHECK) is None

    update_server[CHECK_PATH] = (200, manifest("v2.2.0", f"https://127.0.0.1:{PORT}/f", "s"))
    got = fetch_async(driver, CHECK)
    assert got["version"] == "2.2.0" and got["current"] == "2.1.2" and got["available"] is True
    assert isinstance(got["rid"], int)


@pytest.mark.skipif(not LOOPBACK, reason="needs the build that names the loopback update server")
def test_a_download_whose_signature_fails_is_refused_and_the_program_runs_on(update_server,
                                                                             driver_for, tmp_path):
    setup = b"MZ" + b"\0" * 5000
    update_server["/setup.exe"] = (200, setup[:-1] + b"!")
    update_server[CHECK_PATH] = (200, manifest("2.2.0", f"https://127.0.0.1:{PORT}/setup.exe",
                                               sign(tmp_path, setup)))
    driver = driver_for()
    wait_for_page(driver)
    got = fetch_async(driver, """
        const events = [];
        const update = await hostBridge.updater.check();
        try {
            await update.downloadAndInstall(e => events.push(e.event));
            return {installed: true};
        } catch (e) {
            await new Promise(r => setTimeout(r, 200));
            return {error: String(e), kind: e.kind, events};
        }""")
    assert (got["kind"], got["error"]) == ("signature", "The signature verification failed")
    assert fetch_async(driver, 'return await hostBridge.core.invoke("plugin:app|name")') == "Velorin"
    assert not list(pathlib.Path("/tmp").glob("Velorin-2.2.0-updater-*"))


TIMED_OUT = "the update server did not answer in time for url ("


def download_script(timeout_ms=None):
    options = "" if timeout_ms is None else f", {{timeout: {timeout_ms}}}"
    return """
        const update = await hostBridge.updater.check();
        try {
            await update.downloadAndInstall(() => {}%s);
            return {installed: true};
        } catch (e) { return {error: String(e)}; }""" % options


@pytest.mark.skipif(not LOOPBACK, reason="needs the build that names the loopback update server")
def test_stuck_untrusted_and_oversized_answers_end_with_their_own_text(update_server, untrusted_server,
                                                                       driver_for, tmp_path, update_folders):
    base = f"https://127.0.0.1:{PORT}"
    stalled = b"MZ" + b"s" * 200
    bomb = io.BytesIO()
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("setup.exe", b"MZ" + bytes(64 << 20))
    bomb = bomb.getvalue()
    update_server.update({"/stalled": trickle(stalled), "/moved": redirect(untrusted_server + "/f"),
                          "/bomb.zip": (200, bomb)})
    driver = driver_for()
    wait_for_page(driver)
    check_with_limit = CHECK.replace("check()", "check({timeout: 1500})")
    # (what, check answer, script, the error's start, what it must also hold)
    cases = [
        ("never answers", silent, check_with_limit, TIMED_OUT + base + CHECK_PATH + "): Operation timed out", ""),
        ("huge manifest", (200, b'{"version": "2.2.0", "pad": "' + b"p" * (5 << 20) + b'"}'), CHECK,
         f"the update manifest at {base}{CHECK_PATH} is larger than 4 MiB", ""),
        ("stalled download", (200, manifest("2.2.0", base + "/stalled", sign(tmp_path, stalled))),
         download_script(1500), TIMED_OUT + base + "/stalled): Operation timed out", ""),
        ("redirect to an untrusted server", (200, manifest("2.2.0", base + "/moved", sign(tmp_path, b"MZ"))),
         download_script(), f"error sending request for url ({base}/moved): ", "certificate"),
        ("decompression bomb", (200, manifest("2.2.0", base + "/bomb.zip", sign(tmp_path, bomb))),
         download_script(), "invalid Zip archive: it unpacks to more than 200 times its size", ""),
    ]
    for what, answer, script, start, holds in cases:
        update_server[CHECK_PATH] = answer
        began = time.monotonic()
        got = fetch_async(driver, script)
        assert isinstance(got, dict) and got.get("error", "").startswith(start), (what, got)
        assert holds in got["error"] and "302" not in got["error"], (what, got)
        assert time.monotonic() - began < 15, what
    # Nothing of the refused archive is left, and the program answers.
    assert update_folders() == []
    assert fetch_async(driver, 'return await hostBridge.core.invoke("plugin:app|name")') == "Velorin"


def version_button(driver):
    return driver.execute_script(
        "const b = document.getElementById('btn-version'); return {text: b.textContent, title: b.title};")


def wait_for_button(driver, text, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if version_button(driver)["text"] == text:
            return version_button(driver)
        time.sleep(0.1)
    raise AssertionError(f"the version button never showed {text!r}: {version_button(driver)}")


@pytest.mark.skipif(not LOOPBACK, reason="needs the build that names the loopback update server")
def test_a_failed_check_shows_as_such_on_the_page(update_server, driver_for):
    update_server[CHECK_PATH] = (200, b"not json")
    driver = driver_for()
    wait_for_page(driver)
    wait_for_button(driver, "v2.1.2")
    driver.find_element("id", "btn-version").click()
    shown = wait_for_button(driver, "⚠ Vérification impossible")
    assert shown["title"] == f"error decoding response body for url (https://127.0.0.1:{PORT}{CHECK_PATH})"


@pytest.mark.skipif(not LOOPBACK, reason="needs the build that names the loopback update server")
def test_an_installer_that_cannot_start_leaves_the_program_and_the_file(update_server, driver_for,
                                                                        tmp_path, update_folders):
    # An AppImage by its first bytes that the system cannot run.
    appimage = b"\x7fELF\x02\x01\x01\x00AI\x02" + bytes(4000)
    update_server["/v.AppImage"] = (200, appimage)
    update_server[CHECK_PATH] = (200, manifest("2.2.0", f"https://127.0.0.1:{PORT}/v.AppImage",
                                               sign(tmp_path, appimage)))
    driver = driver_for()
    wait_for_page(driver)
    got = fetch_async(driver, download_script())
    (folder,) = update_folders()
    placed = folder / "Velorin-2.2.0-installer.AppImage"
    assert got == {"error": f"The installer could not be started (`{placed}` could not be started:"
                            f" Exec format error). The update file is kept in {folder}/"}
    assert placed.read_bytes() == appimage
    assert fetch_async(driver, 'return await hostBridge.core.invoke("plugin:app|name")') == "Velorin"

    # Through the page: the button's failure and the banner naming the folder, in French.
    shutil.rmtree(folder)
    driver.refresh()
    wait_for_page(driver)
    wait_for_button(driver, "v2.1.2")
    driver.find_element("id", "btn-version").click()
    wait_for_button(driver, "↑ v2.2.0 — Installer")
    driver.find_element("id", "btn-version").click()
    failed = wait_for_button(driver, "✗ Échec")
    (folder,) = update_folders()
    assert failed["title"].endswith(f"The update file is kept in {folder}/")
    banner = driver.execute_script("return document.getElementById('error-banner')?.textContent ?? null")
    assert banner == f"La mise à jour n'a pas pu être lancée. Le fichier est dans {folder}/."
    assert (folder / "Velorin-2.2.0-installer.AppImage").read_bytes() == appimage
