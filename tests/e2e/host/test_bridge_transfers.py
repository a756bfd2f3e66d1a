"""Large byte transfers of the real program: bodies above 256 KiB cross between the page and the
host as messages of the web-process extension, with the bytes in a sealed memory file and passed
through the bridge's 2 MiB buffer. Each size round the thresholds comes back byte for byte, the
page's buffers stay transferable, and every refusal of a write is the one a fetch gets."""

import hashlib
import json
import os

import pytest

from test_files import call, pick_folder

MESSAGE_THRESHOLD = 256 * 1024
STAGING = 2 * 1024 * 1024

# (size, byte offset of the view the page writes from)
ROUND_TRIPS = {
    "empty": (0, 0),
    "one byte": (1, 0),
    "just under the message threshold": (MESSAGE_THRESHOLD - 1, 0),
    "at the message threshold": (MESSAGE_THRESHOLD, 0),
    "just over the message threshold": (MESSAGE_THRESHOLD + 1, 0),
    "over the threshold, from a view at an odd offset": (MESSAGE_THRESHOLD + 1, 3),
    "just under the bridge's buffer": (STAGING - 1, 0),
    "one bridge buffer": (STAGING, 0),
    "just over the bridge's buffer": (STAGING + 1, 0),
    "two buffers and a byte": (2 * STAGING + 1, 5),
    "40 MiB": (40 * 1024 * 1024 + 7, 0),
}

ROUND_TRIP = """
    const [path, size, offset] = arguments;
    const hex = async b => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)),
                                      x => x.toString(16).padStart(2, '0')).join('');
    // Every byte depends on its place, so a piece out of order or shifted shows.
    const whole = new Uint8Array(offset + size);
    let x = 2463534242;
    for (let i = 0; i < whole.length; i++) {
        x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
        whole[i] = x & 255;
    }
    const data = whole.subarray(offset);
    const headers = {path: encodeURIComponent(path), options: '{}'};
    await hostBridge.core.invoke('plugin:fs|write_file', data, {headers});
    const sent = await hex(data);
    // The page's buffer is its own after the write: it can still be handed to a worker.
    structuredClone(whole.buffer, {transfer: [whole.buffer]});
    const answer = await hostBridge.core.invoke('plugin:fs|read_file', {path});
    const back = await hex(answer);
    const length = answer.byteLength;
    // So is the answer's buffer: pdf.js and the page's workers take it that way.
    structuredClone(answer, {transfer: [answer]});
    return {sent, back, length, detached: answer.byteLength === 0 && whole.buffer.byteLength === 0,
            type: Object.prototype.toString.call(answer)};
"""


@pytest.fixture
def granted(driver, tmp_path):
    folder = tmp_path / "dossier"
    folder.mkdir()
    assert pick_folder(driver, folder) == str(folder)
    return folder


def run(driver, script, *args):
    driver.set_script_timeout(180)
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async () => {{ {script} }})(...arguments).then(done, e => done({{error: String(e)}}));",
        *args)


def test_bytes_cross_both_ways_unchanged(driver, granted):
    # One program for the whole table: each case is told apart in the comparison.
    got, expected = {}, {}
    for name, (size, offset) in ROUND_TRIPS.items():
        target = granted / f"piece-{size}-{offset}.pdf"
        got[name] = run(driver, ROUND_TRIP, str(target), size, offset)
        on_disk = hashlib.sha256(target.read_bytes()).hexdigest()
        assert target.stat().st_size == size, name
        expected[name] = {"sent": on_disk, "back": on_disk, "length": size, "detached": True,
                          "type": "[object ArrayBuffer]"}
        target.unlink()
    assert got == expected


WRITE = """
    const [path, size, options, extra] = arguments;
    const headers = {path: encodeURIComponent(path), options: JSON.stringify(options)};
    for (const [name, value] of Object.entries(extra)) {
        if (value === null) delete headers[name];
        else headers[name] = value;
    }
    try {
        await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array(size).fill(65), {headers});
        return 'ok';
    } catch (e) { return String(e); }
"""

# name: (where the write goes, its options, headers changed or left out); each is written once
# small (a fetch) and once large (a message), and must fail the same way.
REFUSED_WRITES = {
    "outside the grants": ("../secret.pdf", {}, {}),
    "createNew over an existing file": ("existing.pdf", {"createNew": True}, {}),
    "create: false for a missing file": ("missing.pdf", {"create": False}, {}),
    "a folder as the target": ("sous-dossier", {}, {}),
    "no path header": ("missing.pdf", {}, {"path": None}),
    "options nested too deep": ("missing.pdf", {}, {"options": "[" * 200 + "]" * 200}),
}


def test_a_large_write_is_refused_as_a_small_one(driver, granted):
    (granted / "sous-dossier").mkdir()
    for name, (where, options, extra) in REFUSED_WRITES.items():
        (granted / "existing.pdf").write_bytes(b"%PDF-1.4 original")
        path = os.path.normpath(granted / where)
        small, large = (run(driver, WRITE, path, size, options, extra)
                        for size in (16, MESSAGE_THRESHOLD + 1))
        assert small != "ok", name
        assert large == small, name
        assert (granted / "existing.pdf").read_bytes() == b"%PDF-1.4 original", name
        assert not (granted.parent / "secret.pdf").exists(), name
        assert sorted(p.name for p in granted.iterdir()) == ["existing.pdf", "sous-dossier"], name
        assert list((granted / "sous-dossier").iterdir()) == [], name


def test_a_large_write_with_create_new_makes_the_file_once(driver, granted):
    target = str(granted / "nouveau.pdf")
    sizes = (MESSAGE_THRESHOLD + 1, MESSAGE_THRESHOLD + 2, 16)
    first, second, small = (run(driver, WRITE, target, n, {"createNew": True}, {}) for n in sizes)
    assert first == "ok"
    assert "File exists" in second
    assert second == small
    assert (granted / "nouveau.pdf").read_bytes() == b"A" * (MESSAGE_THRESHOLD + 1)


# The extension's function called by the page itself, as a hostile page would: with its own key,
# sizes and writer. The host must refuse, and nothing may reach the disk.
DIRECT = """
    const [path, size, chunk, chunks, key] = arguments;
    const send = window.__velorinSendBytes;
    if (typeof send !== 'function') return 'no function';
    return await new Promise(resolve => {
        const fill = write => {
            const piece = new Uint8Array(chunk).fill(66);
            for (let i = 0; i < chunks; i++) if (!write(piece, chunk)) return;
        };
        send(key, 'plugin:fs|write_file', encodeURIComponent(path), '{}', size, fill,
             (kind, text) => resolve({kind, text}));
    });
"""

DIRECT_CALLS = {
    # A key that is not the run's: refused with nothing said, whatever the rest.
    "a wrong key": (MESSAGE_THRESHOLD + 1, MESSAGE_THRESHOLD + 1, 1, "not-the-key",
                    {"kind": 2, "text": ""}),
    "no key": (MESSAGE_THRESHOLD + 1, MESSAGE_THRESHOLD + 1, 1, "",
               {"kind": 2, "text": ""}),
    # The extension's own failures come in the host's error form, {kind, message} as JSON.
    # A NUL would cut the key short on its way: the call never leaves the page.
    "a key with a NUL in it": (MESSAGE_THRESHOLD + 1, MESSAGE_THRESHOLD + 1, 1, "not-the-key\x00",
                               {"kind": 1, "error": {"kind": "invalid-argument",
                                                     "message": "invalid arguments for a call with bytes"}}),
    # Above the cap: refused before a byte is copied.
    "a body over the size cap": (2 ** 30 + 1, 0, 0, "not-the-key",
                                 {"kind": 1, "error": {"kind": "too-large",
                                                       "message": "the call's body is larger than 1 GiB"}}),
    # More bytes than announced: the writer stops taking them and nothing is sent.
    "more bytes than announced": (1024, 1024, 2, "not-the-key",
                                  {"kind": 1, "error": {"kind": "io",
                                                        "message": "the call's body could not be handed to the host"}}),
    "fewer bytes than announced": (4096, 1024, 2, "not-the-key",
                                   {"kind": 1, "error": {"kind": "io",
                                                         "message": "the call's body could not be handed to the host"}}),
}


def direct_answer(got):
    """The extension's answer, its error text read as the JSON it is."""
    return {"kind": got["kind"], "error": json.loads(got["text"])} if got["kind"] == 1 else got


def test_a_direct_call_of_the_extension_is_refused(driver, granted):
    target = granted / "direct.pdf"
    got = {name: direct_answer(run(driver, DIRECT, str(target), size, chunk, chunks, key))
           for name, (size, chunk, chunks, key, _) in DIRECT_CALLS.items()}
    assert got == {name: case[-1] for name, case in DIRECT_CALLS.items()}
    assert not target.exists()
    assert call(driver, "plugin:app|name") == {"ok": "Velorin"}


FRAME = """
    const [src] = arguments;
    const frame = document.createElement('iframe');
    const loaded = new Promise(resolve => frame.addEventListener('load', resolve, {once: true}));
    frame.src = src ?? location.href;
    document.body.append(frame);
    await loaded;
    const inside = frame.contentWindow;
    const got = {send: typeof inside.__velorinSendBytes, bridge: typeof inside.__VELORIN_BRIDGE__};
    frame.remove();
    return got;
"""


def test_frames_get_no_way_to_send_bytes(driver):
    # Only the main frame's page has the bridge and the extension's function.
    assert run(driver, "return typeof window.__velorinSendBytes;") == "function"
    for src in ("about:blank", None):
        assert run(driver, FRAME, src) == {"send": "undefined", "bridge": "undefined"}, src
