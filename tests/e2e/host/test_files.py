"""The file service as the page reaches it: grants by dialog and drop, reads, writes, refusals."""

import hashlib
import json
import time

import pytest

from conftest import fetch_async, find_window, type_into_file_dialog, wait_for_page, xdotool
from test_drops import drop_paths

CALL = """
    const [address, args] = arguments;
    try { return {ok: await hostBridge.core.invoke(address, args)}; }
    catch (e) { return {error: String(e)}; }
"""


def call(driver, address, args=None):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async () => {{ {CALL} }})(...arguments).then(done);", address, args or {})


def read(driver, path):
    """read_file through the page; the bytes come back as a list of numbers."""
    got = fetch_async(driver, f"""
        try {{
            const b = await hostBridge.core.invoke('plugin:fs|read_file', {{path: {json.dumps(path)}}});
            return {{bytes: Array.from(new Uint8Array(b))}};
        }} catch (e) {{ return {{error: String(e)}}; }}""")
    return bytes(got["bytes"]) if "bytes" in got else got["error"]


def write(driver, path, content: bytes):
    return fetch_async(driver, f"""
        try {{
            await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array({list(content)}),
                {{headers: {{path: encodeURIComponent({json.dumps(path)}), options: '{{}}'}}}});
            return 'ok';
        }} catch (e) {{ return String(e); }}""")


def pick_folder(driver, folder):
    """Opens the folder dialog from the page and picks the folder by typing its path."""
    driver.execute_script("""
        window.__picked = undefined;
        hostBridge.core.invoke('plugin:dialog|open', {options: {directory: true}})
            .then(v => { window.__picked = v; }, e => { window.__picked = 'error: ' + e; });""")
    type_into_file_dialog("Choisir un dossier", folder)
    return dialog_answer(driver)


def dialog_answer(driver):
    """The answer a dialog opened from the page left in window.__picked."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        picked = driver.execute_script("return window.__picked")
        if picked is not None:
            return picked
        time.sleep(0.1)
    raise AssertionError("the dialog gave no answer")


def test_a_never_granted_file_is_forbidden_even_when_it_exists(driver, tmp_path):
    secret = tmp_path / "secret.pdf"
    secret.write_bytes(b"%PDF")
    assert read(driver, str(secret)) == f"forbidden path: {secret}"
    assert write(driver, str(secret), b"x") == f"forbidden path: {secret}"
    assert secret.read_bytes() == b"%PDF"


def test_a_picked_folder_gives_its_direct_entries_only(driver, tmp_path):
    dest = tmp_path / "Dossier 3 #client"
    (dest / "sous-dossier").mkdir(parents=True)
    (dest / "sous-dossier" / "caché.pdf").write_bytes(b"no")
    (dest / "vide.pdf").write_bytes(b"")
    (dest / "long.pdf").write_bytes(b"A" * 5000)
    sibling = tmp_path / "Dossier 3 #client-secret"
    sibling.mkdir()
    (sibling / "x.pdf").write_bytes(b"x")

    assert pick_folder(driver, dest) == str(dest)
    # Written directly in it, as the page builds the path: folder + "/" + name.
    target = f"{dest}/Pièce n°001 - Conclusions été #1.pdf"
    assert write(driver, target, b"%PDF-1.7 stamped") == "ok"
    assert (dest / "Pièce n°001 - Conclusions été #1.pdf").read_bytes() == b"%PDF-1.7 stamped"
    # A write replaces a longer file whole; an empty file reads as no bytes.
    assert write(driver, f"{dest}/long.pdf", b"short") == "ok"
    assert (dest / "long.pdf").read_bytes() == b"short"
    assert read(driver, f"{dest}/vide.pdf") == b""
    assert read(driver, f"{dest}/missing.pdf").startswith("failed to")
    entries = call(driver, "plugin:fs|read_dir", {"path": str(dest)})["ok"]
    assert sorted(e["name"] for e in entries) == sorted(
        ["sous-dossier", "vide.pdf", "long.pdf", "Pièce n°001 - Conclusions été #1.pdf"])
    # Not below it, not beside it, not above it.
    for path in (f"{dest}/sous-dossier/caché.pdf", f"{sibling}/x.pdf", f"{dest}/../x.pdf"):
        assert read(driver, path).startswith("forbidden path: "), path
    # The picked folder may be shown in the file manager; another folder may not.
    assert call(driver, "plugin:opener|open_path", {"path": str(sibling)}) == {
        "error": f"Not allowed to open path {sibling}"}


def test_the_last_picked_folder_is_writable_again_after_a_restart(driver_for, home, tmp_path):
    dest = tmp_path / "destination"
    dest.mkdir()
    first = driver_for()
    wait_for_page(first)
    assert pick_folder(first, dest) == str(dest)
    first.quit()
    second = driver_for()
    wait_for_page(second)
    assert write(second, f"{dest}/après.pdf", b"%PDF") == "ok"
    assert (dest / "après.pdf").read_bytes() == b"%PDF"
    assert read(second, f"{tmp_path}/other.pdf").startswith("forbidden path: ")


def test_a_dropped_folder_makes_files_at_any_depth_readable(driver, tmp_path):
    dropped = tmp_path / "pièces"
    deep = dropped / "a" / "b"
    deep.mkdir(parents=True)
    (deep / "fond.pdf").write_bytes(b"%PDF deep")
    assert read(driver, str(deep / "fond.pdf")).startswith("forbidden path: ")
    assert any(n["type"] == "drop" for n in drop_paths(driver, [dropped]))
    assert read(driver, str(deep / "fond.pdf")) == b"%PDF deep"


def test_a_call_with_a_wrong_invoke_key_gets_no_answer(driver):
    got = fetch_async(driver, """
        const wrong = fetch('ipc://localhost/' + encodeURIComponent('plugin:app|name'), {
            method: 'POST', headers: {'X-Velorin-Invoke-Key': 'not-the-key',
                                      'Content-Type': 'application/json'}, body: '{}'});
        const late = new Promise(r => setTimeout(() => r('kept waiting'), 3000));
        return await Promise.race([wrong.then(r => 'answered ' + r.status, e => 'failed'), late]);""")
    # Finished at once as a bare failure: no status, no text, nothing of the call kept.
    assert got == "failed"


def answer_after(driver, script, key_presses, title=None):
    driver.execute_script("window.__answer = undefined;"
                          f"Promise.resolve({script}).then(v => {{ window.__answer = [v]; }},"
                          " e => { window.__answer = ['error: ' + e]; });")
    time.sleep(1.5)
    if title:
        xdotool("windowactivate", "--sync", str(find_window(title)))
    for key in key_presses:
        xdotool("key", key)
        time.sleep(0.3)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        got = driver.execute_script("return window.__answer")
        if got is not None:
            return got[0]
        time.sleep(0.1)
    raise AssertionError("no answer")


def test_a_cancelled_dialog_answers_null(driver):
    assert answer_after(driver, "hostBridge.core.invoke('plugin:dialog|open', {options: "
                        "{multiple: true, filters: [{name: 'PDF', extensions: ['pdf']}]}})",
                        ["Escape"], title="Ouvrir des fichiers") is None


def test_picked_files_are_granted_as_files(driver, tmp_path):
    (tmp_path / "a.pdf").write_bytes(b"%PDF a")
    (tmp_path / "b.pdf").write_bytes(b"%PDF b")
    driver.execute_script("window.__answer = undefined; hostBridge.core.invoke('plugin:dialog|open',"
                          " {options: {filters: [{name: 'PDF', extensions: ['pdf']}]}})"
                          ".then(v => { window.__answer = [v]; })")
    type_into_file_dialog("Ouvrir des fichiers", tmp_path / "a.pdf")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and driver.execute_script("return window.__answer") is None:
        time.sleep(0.1)
    assert driver.execute_script("return window.__answer") == [str(tmp_path / "a.pdf")]
    assert read(driver, str(tmp_path / "a.pdf")) == b"%PDF a"
    assert write(driver, str(tmp_path / "a.pdf"), b"%PDF stamped") == "ok"
    assert read(driver, str(tmp_path / "b.pdf")).startswith("forbidden path: ")


def test_confirm_answers_a_promise_of_the_choice_from_a_native_dialog(driver):
    assert answer_after(driver, "window.confirm('Supprimer la pièce n°3 ?')", ["Escape"]) is False


@pytest.mark.parametrize("size", [256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024 + 17])
def test_files_cross_the_bridge_intact_and_can_go_on_to_a_worker(driver, tmp_path, size):
    """On both sides of the size at which byte answers travel as one message: the bytes come
    back whole, and the page can hand them on to a worker (as pdf.js does) by transfer."""
    folder = tmp_path / "grand"
    folder.mkdir()
    assert pick_folder(driver, folder) == str(folder)
    got = fetch_async(driver, f"""
        const size = {size}, path = {json.dumps(str(folder / "scan.pdf"))};
        const data = new Uint8Array(size);
        for (let i = 0; i < size; i++) data[i] = (i * 7 + (i >> 11)) & 255;
        const headers = {{path: encodeURIComponent(path), options: '{{}}'}};
        await hostBridge.core.invoke('plugin:fs|write_file', data, {{headers}});
        const hex = b => Array.from(new Uint8Array(b), x => x.toString(16).padStart(2, '0')).join('');
        const sent = hex(await crypto.subtle.digest('SHA-256', data));
        const back = await hostBridge.core.invoke('plugin:fs|read_file', {{path}});
        const length = back.byteLength;
        const hash = hex(await crypto.subtle.digest('SHA-256', back));
        const worker = new Worker(URL.createObjectURL(new Blob(
            ['onmessage = e => postMessage(e.data.byteLength)'], {{type: 'text/javascript'}})));
        let moved;
        try {{
            moved = await new Promise((resolve, reject) => {{
                worker.onmessage = e => resolve(e.data);
                worker.onerror = e => reject(e.message);
                worker.postMessage(back, [back]);
            }});
        }} catch (e) {{ moved = String(e); }}
        return {{sent, back: hash, length, moved, left: back.byteLength}};""")
    on_disk = hashlib.sha256((folder / "scan.pdf").read_bytes()).hexdigest()
    assert got["length"] == size
    assert got["sent"] == on_disk
    assert got["back"] == on_disk
    assert got["moved"] == size, got["moved"]
    assert got["left"] == 0, "a transferred buffer is left empty"
