"""The update check and download in the real program, through the page's updater API.

Against the default build the endpoint is the maker's host, which resolves nowhere: the check
must fail quickly with the HTTP client's text. Against a build whose endpoint is
https://127.0.0.1:$VELORIN_UPDATE_PORT/updater/{{target}}/{{arch}}/{{current_version}} and whose
key is the minisign pair $VELORIN_UPDATE_KEY (.sec, with .pub beside it), a loopback HTTPS server
with a throwaway CA answers instead.
"""

import http.server
import json
import os
import pathlib
import ssl
import subprocess
import threading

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
        status, body = self.table.get(self.path, (404, b""))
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
            return {error: String(e), events};
        }""")
    assert got["error"] == "The signature verification failed"
    assert fetch_async(driver, 'return await hostBridge.core.invoke("plugin:app|name")') == "Velorin"
    assert not list(pathlib.Path("/tmp").glob("Velorin-2.2.0-updater-*"))
