"""Attacks on the file service from the page of the real program: each is answered or refused
at once, within its bound, and none reaches past the grants."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from conftest import closed_within, fetch_async, find_window, xdotool
from test_files import call, pick_folder, read

NOT_REGULAR = " with error: not a regular file"

# Holds write leases on the files named, as a stalled mount holds a read: opening one waits.
LEASE_HOLDER = """
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)
fds = [os.open(p, os.O_RDONLY) for p in sys.argv[1:]]
for fd in fds:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)
print("held", flush=True)
signal.pause()
"""


def hold_leases(paths):
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, *map(str, paths)],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "held"
    return holder


def picked(driver, tmp_path):
    folder = tmp_path / "Dossier client"
    folder.mkdir()
    (folder / "normal.pdf").write_bytes(b"%PDF-normal")
    (tmp_path / "secret.pdf").write_bytes(b"%PDF-secret")
    assert pick_folder(driver, folder) == str(folder)
    return folder


def fifos_refused_and_a_normal_read_answered(driver, folder, tmp_path):
    pipes = [folder / f"pipe{i}.pdf" for i in range(4)]
    for p in pipes:
        os.mkfifo(p)
    for p in pipes:
        assert read(driver, str(p)) == f"failed to open file at path: {p}{NOT_REGULAR}"
    assert call(driver, "plugin:fs|open", {"path": str(pipes[0])}) == {
        "error": f"failed to open file at path: {pipes[0]}{NOT_REGULAR}"}
    assert read(driver, str(folder / "normal.pdf")) == b"%PDF-normal"


def closing_with_a_read_pending_ends_the_process(driver, folder, tmp_path):
    stuck = folder / "stuck.pdf"
    stuck.write_bytes(b"%PDF-stuck")
    holder = hold_leases([stuck])
    try:
        driver.execute_script(
            "window.__stuck = 'pending';"
            "hostBridge.core.invoke('plugin:fs|read_file', {path: arguments[0]})"
            ".then(() => { window.__stuck = 'read'; }, e => { window.__stuck = String(e); });",
            str(stuck))
        time.sleep(1)
        assert driver.execute_script("return window.__stuck") == "pending"
        window = find_window("Velorin")
        pid = int(xdotool("getwindowpid", str(window)))
        # The lease would hold the read for 45 s; the process may not wait for it.
        assert closed_within(window, pid, 10), "the program still runs 10 s after its window was closed"
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait()


def a_link_swapped_after_the_check_reads_nothing_outside(driver, folder, tmp_path):
    link = folder / "bascule.pdf"
    link.symlink_to("normal.pdf")
    done = threading.Event()

    def swap():
        i = 0
        while not done.is_set():
            nxt = folder / ".bascule"
            nxt.unlink(missing_ok=True)
            nxt.symlink_to(tmp_path / "secret.pdf" if i % 2 == 0 else "normal.pdf")
            nxt.replace(link)
            i += 1

    swapper = threading.Thread(target=swap)
    swapper.start()
    try:
        got = fetch_async(driver, f"""
            const path = {json.dumps(str(link))};
            const seen = {{}};
            for (let i = 0; i < 1000; i++) {{
                let key;
                try {{
                    key = new TextDecoder().decode(
                        await hostBridge.core.invoke('plugin:fs|read_file', {{path}}));
                }} catch (e) {{ key = String(e); }}
                seen[key] = (seen[key] || 0) + 1;
            }}
            return seen;""")
    finally:
        done.set()
        swapper.join()
    assert set(got) <= {"%PDF-normal", f"forbidden path: {link}"}, got
    assert got.get("%PDF-normal", 0) > 0


def a_60000_part_path_is_answered(driver, folder, tmp_path):
    path = str(folder) + "/" + "./" * 60000 + "normal.pdf"
    assert read(driver, path) == b"%PDF-normal"
    out = str(folder) + "/" + "x/.." * 30000 + "/../secret.pdf"
    assert read(driver, out).startswith("forbidden path: ")


def open_handles_are_capped(driver, folder, tmp_path):
    got = fetch_async(driver, f"""
        const path = {json.dumps(str(folder / "normal.pdf"))};
        const rids = [];
        for (let i = 0; i < 256; i++) rids.push(await hostBridge.core.invoke('plugin:fs|open', {{path}}));
        let refused;
        try {{ await hostBridge.core.invoke('plugin:fs|open', {{path}}); }} catch (e) {{ refused = String(e); }}
        await hostBridge.core.invoke('plugin:resources|close', {{rid: rids[0]}});
        const again = await hostBridge.core.invoke('plugin:fs|open', {{path}});
        return {{refused, again: typeof again}};""")
    assert got == {"refused": "too many open files: at most 256 file handles and line readers "
                              "may be open at once; close one first", "again": "number"}


def a_huge_refused_path_is_answered_short(driver, folder, tmp_path):
    got = fetch_async(driver, """
        const path = '/' + 'a'.repeat(8 * 1024 * 1024);
        try { await hostBridge.core.invoke('plugin:fs|read_file', {path}); return 'read'; }
        catch (e) { return String(e); }""")
    assert got == "forbidden path: /" + "a" * 299 + "…"


def created_files_get_permission_bits_only(driver, folder, tmp_path):
    target = folder / "nouveau.pdf"
    got = fetch_async(driver, f"""
        try {{
            await hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array([37, 80]),
                {{headers: {{path: encodeURIComponent({json.dumps(str(target))}),
                             options: JSON.stringify({{createNew: true, mode: 0o6755}})}}}});
            return 'ok';
        }} catch (e) {{ return String(e); }}""")
    assert got == "ok"
    mode = target.stat().st_mode & 0o7777
    assert mode & ~0o755 == 0, oct(mode)


def read_dir_tells_nothing_of_a_link_out(driver, folder, tmp_path):
    (tmp_path / "outside").mkdir()
    (folder / "vers-dehors").symlink_to(tmp_path / "outside")
    (folder / "secret.pdf").symlink_to(tmp_path / "secret.pdf")
    listing = call(driver, "plugin:fs|read_dir", {"path": str(folder)})["ok"]
    by_name = {e["name"]: e for e in listing}
    for name in ("vers-dehors", "secret.pdf"):
        assert by_name[name] == {"name": name, "isDirectory": False, "isFile": False,
                                 "isSymlink": True}
    assert by_name["normal.pdf"]["isFile"] is True


ATTACKS = [
    fifos_refused_and_a_normal_read_answered,
    closing_with_a_read_pending_ends_the_process,
    a_link_swapped_after_the_check_reads_nothing_outside,
    a_60000_part_path_is_answered,
    open_handles_are_capped,
    a_huge_refused_path_is_answered_short,
    created_files_get_permission_bits_only,
    read_dir_tells_nothing_of_a_link_out,
]


@pytest.mark.parametrize("attack", ATTACKS, ids=lambda a: a.__name__)
def test_fs_attack(driver, tmp_path, attack):
    attack(driver, picked(driver, tmp_path), tmp_path)
