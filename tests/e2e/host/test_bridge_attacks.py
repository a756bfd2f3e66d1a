"""Attacks on the bridge from the page of the real program: each is refused or bounded, and the
host goes on answering normal calls."""

import functools
import http.server
import json
import pathlib
import threading

import pytest
from selenium import webdriver

from conftest import fetch_async, wait_for_page
from test_files import call, pick_folder


def host_pid(driver) -> int:
    """The velorin process that WebKitWebDriver started for this session."""
    driver_pid = driver.service.process.pid
    for task in pathlib.Path(f"/proc/{driver_pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            if pathlib.Path(f"/proc/{child}/exe").resolve().name == "velorin":
                return int(child)
    raise AssertionError("no velorin process under the driver")


def memory_kib(pid: int, field: str) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def deep_payload(driver, tmp_path):
    got = fetch_async(driver, """
        // Too deep for the page's own JSON: sent as bytes, with a second type that makes the
        // host read them as JSON arguments.
        const depth = 200000;
        const body = '{"event":"deep","payload":' + '['.repeat(depth) + ']'.repeat(depth) + '}';
        try {
            await hostBridge.core.invoke('plugin:event|emit', new TextEncoder().encode(body),
                                         {headers: {'content-type': 'application/json'}});
            return 'ok';
        } catch (e) { return e.kind + ': ' + e; }""")
    assert got == "invalid-argument: invalid arguments: nested deeper than 128 levels"


def wrong_key_flood(driver, tmp_path):
    pid = host_pid(driver)
    before = memory_kib(pid, "VmRSS")
    got = fetch_async(driver, """
        const body = 'x'.repeat(64 * 1024), out = {failed: 0, answered: 0};
        for (let round = 0; round < 30; round++) {
            await Promise.all(Array.from({length: 100}, () =>
                fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'), {
                    method: 'POST', body,
                    headers: {'X-Velorin-Invoke-Key': 'not-the-key', 'Content-Type': 'application/json'},
                }).then(r => { out.answered++; }, e => { out.failed++; })));
        }
        return out;""")
    # Every call is finished at once with a bare failure: no status, nothing kept.
    assert got == {"failed": 3000, "answered": 0}
    grown = memory_kib(pid, "VmRSS") - before
    assert grown < 64 * 1024, f"the host kept {grown} KiB after 3,000 refused calls"


def oversized_body(driver, tmp_path):
    driver.set_script_timeout(120)
    got = fetch_async(driver, """
        try {
            await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array(2 ** 30 + 1),
                {headers: {path: encodeURIComponent('/tmp/never-written'), options: '{}'}});
            return 'ok';
        } catch (e) { return e.kind + ': ' + e; }""")
    assert got == "too-large: the call's body is larger than 1 GiB"
    assert not pathlib.Path("/tmp/never-written").exists()


def body_unlike_its_declared_length(driver, tmp_path):
    folder = tmp_path / "court"
    folder.mkdir()
    assert pick_folder(driver, folder) == str(folder)
    target = folder / "court.pdf"
    # A second declared length, which the host sees joined to the bridge's own.
    got = fetch_async(driver, f"""
        try {{
            await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array(1024),
                {{headers: {{path: encodeURIComponent({json.dumps(str(target))}), options: '{{}}',
                            'x-velorin-body-length': '10'}}}});
            return 'ok';
        }} catch (e) {{ return e.kind + ': ' + e; }}""")
    assert got == "invalid-argument: the call's body has an invalid declared length"
    assert not target.exists()


def large_write_in_one_buffer(driver, tmp_path):
    folder = tmp_path / "grand"
    folder.mkdir()
    assert pick_folder(driver, folder) == str(folder)
    pid = host_pid(driver)
    before = memory_kib(pid, "VmRSS")
    driver.set_script_timeout(120)
    got = fetch_async(driver, f"""
        const data = new Uint8Array(512 * 1024 * 1024);
        data[data.length - 1] = 7;
        const headers = {{path: encodeURIComponent({json.dumps(str(folder / "grand.pdf"))}),
                         options: '{{}}'}};
        // The body is read off the main loop: other calls are answered meanwhile.
        let answered = 0, done = false;
        const writing = hostBridge.core.invoke('plugin:fs|write_file', data, {{headers}})
            .finally(() => {{ done = true; }});
        while (!done) {{
            await hostBridge.core.invoke('plugin:app|name');
            if (!done) answered++;
            await new Promise(r => setTimeout(r, 20));
        }}
        await writing;
        return {{answered}};""")
    assert got["answered"] > 0, got
    written = folder / "grand.pdf"
    assert written.stat().st_size == 512 * 1024 * 1024
    with written.open("rb") as f:
        f.seek(-1, 2)
        assert f.read() == b"\x07"
    # WebKit holds two copies of the body it hands over (the message and the form data); the
    # host adds one buffer of it, where it used to grow one by doubling and copy it again.
    grown = memory_kib(pid, "VmHWM") - before
    assert grown < 2048 * 1024, f"the host grew by {grown // 1024} MiB for a 512 MiB write"


def failed_buffer_delivery(driver, tmp_path):
    folder = tmp_path / "grand"
    folder.mkdir()
    assert pick_folder(driver, folder) == str(folder)
    path = json.dumps(str(folder / "scan.pdf"))
    got = fetch_async(driver, f"""
        const headers = {{path: encodeURIComponent({path}), options: '{{}}'}};
        await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array(1024 * 1024), {{headers}});
        // The first large answer of the run travels under token 1; the web process
        // stands in as one that could not make its buffer.
        window.__VELORIN_BRIDGE__.deliverBytes(1, null);
        try {{
            const b = await hostBridge.core.invoke('plugin:fs|read_file', {{path: {path}}});
            return 'answered ' + b.byteLength;
        }} catch (e) {{ return e.kind + ': ' + e; }}""")
    assert got == "io: the answer's bytes could not be delivered to the page: no buffer"


def listeners_across_reloads(driver, tmp_path):
    # Each document listens under the same callback number; dispatches are counted in the last.
    listen = """
        await hostBridge.core.invoke('plugin:event|listen',
            {event: 'velorin-test', target: {kind: 'Any'}, handler: 900001});
        return 'ok';"""
    for _ in range(3):
        assert fetch_async(driver, listen) == "ok"
        driver.refresh()
        wait_for_page(driver)
    got = fetch_async(driver, f"""
        {listen.replace("return 'ok';", "")}
        let asked = 0;
        const get = Map.prototype.get;
        Map.prototype.get = function (key) {{
            if (key === 900001) asked++;
            return get.call(this, key);
        }};
        const ended = new Promise(resolve => hostBridge.event.listen('velorin-test-end', resolve));
        await hostBridge.core.invoke('plugin:event|emit', {{event: 'velorin-test', payload: 1}});
        await hostBridge.core.invoke('plugin:event|emit', {{event: 'velorin-test-end'}});
        await ended;
        Map.prototype.get = get;
        return asked;""")
    assert got == 1


def fetch_to_another_origin(driver, tmp_path):
    asked = []

    class Server(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.append(self.path)
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
            self.end_headers()
            self.wfile.write(b"held")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        got = fetch_async(driver, f"""
            const violated = new Promise(resolve => document.addEventListener(
                'securitypolicyviolation', e => resolve(e.effectiveDirective), {{once: true}}));
            let fetched;
            try {{
                fetched = await (await fetch('http://127.0.0.1:{server.server_port}/leak?d=1')).text();
            }} catch (e) {{ fetched = 'refused'; }}
            return {{fetched, violated: await violated}};""")
    finally:
        server.shutdown()
    assert got == {"fetched": "refused", "violated": "connect-src"}
    assert asked == []


ATTACKS = {
    "a payload nested 200,000 deep": deep_payload,
    "3,000 calls of 64 KiB with a wrong key": wrong_key_flood,
    "a body over the size cap": oversized_body,
    "a body unlike its declared length": body_unlike_its_declared_length,
    "a 512 MiB write": large_write_in_one_buffer,
    "a buffer the web process could not fill": failed_buffer_delivery,
    "listeners left by three reloads": listeners_across_reloads,
    "a fetch to another origin": fetch_to_another_origin,
}


@pytest.mark.parametrize("attack", ATTACKS.values(), ids=ATTACKS.keys())
def test_an_attack_from_the_page_is_refused_and_the_host_still_answers(driver, tmp_path, attack):
    attack(driver, tmp_path)
    assert call(driver, "plugin:app|name") == {"ok": "Velorin"}


def test_refused_calls_are_logged_a_few_times_then_only_counted(driver_for, monkeypatch, tmp_path):
    log = tmp_path / "host.log"
    # The driver's log takes the host's own output.
    monkeypatch.setattr(webdriver, "WebKitGTK",
                        functools.partial(webdriver.WebKitGTK, service_log_path=str(log)))
    d = driver_for()
    wait_for_page(d)
    got = fetch_async(d, """
        const sent = Array.from({length: 300}, () =>
            fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'), {
                method: 'POST', body: '{}',
                headers: {'X-Velorin-Invoke-Key': 'not-the-key', 'Content-Type': 'application/json'},
            }).then(() => 'answered', () => 'failed'));
        return (await Promise.all(sent)).filter(r => r === 'failed').length;""")
    assert got == 300
    assert call(d, "plugin:app|name") == {"ok": "Velorin"}
    refused = [line for line in log.read_text().splitlines() if "wrong invoke key" in line]
    assert len(refused) == 5, refused
