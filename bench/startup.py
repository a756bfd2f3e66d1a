#!/usr/bin/python3
"""Start-up to the drawn preview: the real program beside a bare WebKitGTK view
(bare_view.c, built here with pkg-config webkit2gtk-4.1) loading a trivial page that draws a
stamp into a canvas of the same size at the same place, with the renderer the program picks
on this machine.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/startup.py
Each launch is timed from the process's start to the first picture of the window, read from
the X server every 10 ms, whose preview area is drawn as it stays (not of one colour, and
unchanged for 2.5 s after); the
time to the window's first showing is given too. Launches alternate, each program with fresh
user folders; medians of LAUNCHES.
"""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))

from conftest import VELORIN, Home, find_window, wait_for_page, xdotool  # noqa: E402
from Xlib import X, display, error  # noqa: E402
import program  # noqa: E402

LAUNCHES = int(os.environ.get("BENCH_LAUNCHES", "3"))

# Where the program's page puts its preview, in CSS pixels, and its window's size.
LAYOUT = """
    const r = document.getElementById('sidebar-stamp-canvas').getBoundingClientRect();
    return {x: r.left, y: r.top, w: r.width, h: r.height, dpr: window.devicePixelRatio,
            innerWidth: window.innerWidth, innerHeight: window.innerHeight};"""

# The trivial page: a canvas where the program has its preview, a ring and a number drawn
# into it as the page loads.
PAGE = """<!DOCTYPE html><html><head><meta charset="UTF-8"><style>
body {{ margin: 0; font-family: sans-serif; }}
canvas {{ position: absolute; left: {x}px; top: {y}px; width: {w}px; height: {h}px; }}
</style></head><body><canvas id="c" width="{w}" height="{h}"></canvas><script>
const c = document.getElementById('c'), g = c.getContext('2d');
g.strokeStyle = g.fillStyle = '#000'; g.lineWidth = 4;
g.beginPath(); g.arc({w} / 2, {h} / 2, {w} * 0.44, 0, 2 * Math.PI); g.stroke();
g.font = 'bold 28px sans-serif'; g.textAlign = 'center'; g.fillText('Pièce n°1', {w} / 2, {h} / 2 + 10);
</script></body></html>"""


def build_bare(folder: pathlib.Path) -> pathlib.Path:
    exe = folder / "bare_view"
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "bare_view.c"), *flags], check=True)
    return exe


def layout(work: pathlib.Path) -> dict:
    """The preview's place in the program's window, asked of the page once."""
    wm, driver = program.start(work / "layout")
    try:
        wait_for_page(driver)
        place = driver.execute_script(LAYOUT)
        geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell",
                                                       str(find_window("Velorin"))).split())
        place.update(width=int(geo["WIDTH"]), height=int(geo["HEIGHT"]))
    finally:
        driver.quit()
    return {"wm": wm, **place}


class Screen:
    def __init__(self):
        self.d = display.Display()
        self.root = self.d.screen().root
        self.pid_atom = self.d.intern_atom("_NET_WM_PID")

    def window_of(self, pid: int):
        """The viewable top-level window of this process, if it has one yet."""
        try:
            for frame in self.root.query_tree().children:
                for w in (frame, *frame.query_tree().children):
                    prop = w.get_full_property(self.pid_atom, X.AnyPropertyType)
                    if prop and prop.value[0] == pid and w.get_attributes().map_state == X.IsViewable:
                        return w
        except error.XError:
            pass  # a window went away while it was read
        return None

    def picture(self, window, box) -> bytes | None:
        """What the screen shows in this box of the window: the web view draws into a
        surface of its own, which the window's own image lacks."""
        try:
            at = window.translate_coords(self.root, 0, 0)
            return self.root.get_image(box[0] - at.x, box[1] - at.y, box[2], box[3],
                                       X.ZPixmap, 0xFFFFFFFF).data
        except error.XError:
            return None


def bare_env(env: dict) -> dict:
    """The bare view draws with the renderer the program picks on this machine: without a GPU
    render node the program turns WebKit's DMA-BUF renderer off (unless the user set it)."""
    env = dict(env)
    if "WEBKIT_DISABLE_DMABUF_RENDERER" not in env and not any(pathlib.Path("/dev/dri").glob("renderD*")):
        env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
    return env


def blank(picture: bytes) -> bool:
    return picture.count(picture[:4]) == len(picture) // 4


def launch(screen: Screen, command: list[str], env: dict, box) -> tuple[float, float]:
    """Seconds to the window's first showing and to the preview as it stays."""
    t0 = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown, window, pictures = None, None, []
    try:
        while True:
            now = time.monotonic() - t0
            if now > 30:
                raise SystemExit(f"FAILED: {command[0]} drew no preview that stayed within 30 s")
            if window is None:
                window = screen.window_of(proc.pid)
                if window is not None:
                    shown = now
            else:
                data = screen.picture(window, box)
                if data is not None and (not pictures or pictures[-1][1] != data):
                    pictures.append((now, data))
                if pictures and not blank(pictures[-1][1]) and now - pictures[-1][0] > 2.5:
                    break
            time.sleep(0.01)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return shown, pictures[-1][0]


def main(work: pathlib.Path | None = None) -> None:
    if work is None:
        # A folder of its own is removed at the end; a caller's folder is the caller's.
        work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-startup-"))
        try:
            measure(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    else:
        measure(work)


def measure(work: pathlib.Path) -> None:
    work.mkdir(parents=True, exist_ok=True)
    bare = build_bare(work)
    place = layout(work)
    try:
        scale = place["dpr"]
        # The web view fills the window below anything the window draws above it.
        dx, dy = place["width"] - place["innerWidth"] * scale, place["height"] - place["innerHeight"] * scale
        box = [round(place["x"] * scale + dx), round(place["y"] * scale + dy),
               round(place["w"] * scale), round(place["h"] * scale)]
        page = work / "page.html"
        page.write_text(PAGE.format(**{k: place[k] for k in ("x", "y", "w", "h")}), encoding="utf-8")
        bare_box = [round(place["x"] * scale), round(place["y"] * scale), box[2], box[3]]
        screen = Screen()
        times = {"velorin": [], "bare": []}
        for k in range(LAUNCHES):
            home = Home(work / f"home-{k}")
            times["velorin"].append(launch(screen, [VELORIN], home.env, box))
            times["bare"].append(launch(screen, [str(bare), str(page), str(place["width"]),
                                                 str(place["height"])], bare_env(home.env), bare_box))
    finally:
        place["wm"].terminate()
        place["wm"].wait()
    print(f"\nStart-up (median of {LAUNCHES} launches, {place['width']}x{place['height']} window, "
          f"preview {box[2]}x{box[3]} px):")
    print(f"{'':24}{'window shown':>14}{'preview drawn':>15}")
    for name, label in (("velorin", "velorin"), ("bare", "bare WebKitGTK view")):
        shown = statistics.median(t[0] for t in times[name])
        drawn = statistics.median(t[1] for t in times[name])
        print(f"{label:24}{shown:>12.2f} s{drawn:>13.2f} s")
    for name in times:
        print(f"  {name} launches (shown/drawn, s): "
              + ", ".join(f"{a:.2f}/{b:.2f}" for a, b in times[name]))


if __name__ == "__main__":
    main()
