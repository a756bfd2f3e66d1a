"""Files dragged in from another program reach the page only as the window's drop notices, and
every drop of one run of the program adds its files."""

import pathlib
import shutil
import subprocess
import time

from conftest import find_window, xdotool

LISTEN = """
    const done = arguments[arguments.length - 1];
    window.__notices = [];
    // Once a page: listeners made again would hand every notice over twice.
    if (window.__listening) { done(true); return; }
    window.__listening = true; window.__domDrops = 0;
    document.addEventListener('drop', () => { window.__domDrops++; }, true);
    const core = hostBridge.core;
    (async () => {
        for (const name of ['enter', 'over', 'drop', 'leave']) {
            await core.invoke('plugin:event|listen', {
                event: 'velorin://drag-' + name, target: {kind: 'Window', label: 'main'},
                handler: core.transformCallback(e => window.__notices.push(
                    {type: name, payload: e.payload}))});
        }
    })().then(() => done(true), e => done(String(e)));
"""


def geometry(window: int) -> dict[str, int]:
    return {k: int(v) for k, v in (line.split("=") for line in xdotool("getwindowgeometry", "--shell",
                                                                       str(window)).split())}


def program_window(timeout: float = 20) -> int:
    """The program's main window. Once the program has taken a drop, GTK keeps a 1 × 1 window
    off screen (-99, -99) for the transfer, under the same title; dragged onto, it takes
    nothing."""
    find_window("Velorin", timeout=timeout)
    found = xdotool("search", "--onlyvisible", "--name", "^Velorin$").split()
    sizes = {int(w): geometry(int(w)) for w in found}
    return max(sizes, key=lambda w: sizes[w]["WIDTH"] * sizes[w]["HEIGHT"])


def drag(source: int, target: int, steps: int = 12) -> None:
    """Presses on the source, moves across to the target and lets go, as a user does."""
    sx, sy = (int(v) for v in xdotool("getwindowgeometry", "--shell", str(source))
              .replace("=", " ").split()[3:8:2][:2])
    xdotool("mousemove", "--sync", str(sx + 100), str(sy + 100))
    xdotool("mousedown", "1")
    geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell",
                                                   str(target)).split())
    tx, ty = int(geo["X"]) + 400, int(geo["Y"]) + 300
    for i in range(1, steps + 1):
        x = sx + 100 + (tx - sx - 100) * i // steps
        y = sy + 100 + (ty - sy - 100) * i // steps
        xdotool("mousemove", str(x), str(y))
        time.sleep(0.08)
    xdotool("mousemove", str(tx + 5), str(ty + 5))
    time.sleep(0.3)
    xdotool("mouseup", "1")


def drop_paths(driver, paths) -> list:
    """Listens for the window's notices, drags the paths in from a helper program, and answers
    the notices the page received once the drop has come."""
    assert driver.execute_async_script(LISTEN) is True
    window = program_window()
    helper = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).with_name(
        "drag_source.py")), *map(str, paths)])
    notices = []
    try:
        source = find_window("drag-source", pid=helper.pid)
        time.sleep(0.5)
        drag(source, window)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            notices = driver.execute_script("return window.__notices")
            if any(n["type"] == "drop" for n in notices):
                break
            time.sleep(0.1)
    finally:
        helper.terminate()
        helper.wait()
    return notices


def test_a_drag_of_two_files_reaches_the_page_as_native_notices(driver, tmp_path):
    files = [tmp_path / "Pièce n°1 - Conclusions.pdf", tmp_path / "dossier #2" / "b.pdf"]
    for f in files:
        f.parent.mkdir(exist_ok=True)
        f.write_bytes(b"%PDF-1.4\n%%EOF\n")
    notices = drop_paths(driver, files)
    types = [n["type"] for n in notices]
    assert types[0] == "enter", types
    assert "over" in types
    assert types[-1] == "drop", types
    assert "leave" not in types, "the leave before a drop is not a leave"
    expected = [str(f) for f in files]
    enter = notices[0]["payload"]
    drop = notices[-1]["payload"]
    assert enter["paths"] == expected
    assert drop["paths"] == expected
    for p in (enter["position"], drop["position"]):
        assert set(p) == {"x", "y"} and p["x"] > 0 and p["y"] > 0
    assert driver.execute_script("return window.__domDrops") == 0


def test_three_drops_in_one_run_of_the_program_each_add_their_files(driver, tmp_path):
    # Imported here: the stamping tests take their drag from this file.
    from test_stamping import FIXTURES, choose_destination, rows, wait

    dest = tmp_path / "dest"
    dest.mkdir()
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         .endswith("dest"), "the folder label")
    drops = [["A.pdf", "B.pdf"], ["C.pdf"], ["D.pdf", "E.pdf"]]
    listed = []
    for k, names in enumerate(drops, 1):
        paths = [tmp_path / name for name in names]
        for p in paths:
            shutil.copyfile(FIXTURES / "a4-five-pages.pdf", p)
        notices = drop_paths(driver, paths)
        assert [n["payload"]["paths"] for n in notices if n["type"] == "drop"] == [list(map(str, paths))], \
            f"drop {k}: {notices}"
        listed += names
        wait(lambda: [name for _, name in rows(driver)] == listed, f"the rows after dropping {names}")
    assert rows(driver) == [[f"n°{i:03d}", name] for i, name in enumerate(listed, 1)]
