#!/usr/bin/python3
"""How long the page stops answering while it stamps a large file, in the real program.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/page_freeze.py [file.pdf ...]
Stamps each file (default: a scan of BENCH_SCAN_PAGES A4 pages at 300 dpi, and the
many-hundred-page Octave manual of the Debian documentation when it is there) BENCH_RUNS
times, each file in a program of its own, added through the open dialog. For each run it
prints the time from the click on "Tamponner les PDF" to the end of the run, and the
longest freeze of the page meanwhile: the longest gap between two turns of a 4 ms timer
and between two animation frames, measured in the page.
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from conftest import wait_for_page  # noqa: E402
from pdf_tools import page_count  # noqa: E402
from real_pdfs import make_scan  # noqa: E402
from test_real_documents import add_through_dialog, prepare  # noqa: E402
from test_stamping import wait  # noqa: E402
import program  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
PAGES = int(os.environ.get("BENCH_SCAN_PAGES", "5"))
MANUAL = pathlib.Path("/usr/share/doc/octave/octave.pdf")

# The run's start and end on the page's clock, and the longest gaps between timer turns
# and between frames while it lasts.
WATCH = """
    window.__run = {};
    let lastTick = performance.now(), lastFrame = performance.now();
    const during = () => window.__run.clicked !== undefined && window.__run.ended === undefined;
    setInterval(() => {
        const now = performance.now();
        if (during()) window.__run.tick = Math.max(window.__run.tick, now - lastTick);
        lastTick = now;
    }, 4);
    const frame = (now) => {
        if (during()) window.__run.frame = Math.max(window.__run.frame, now - lastFrame);
        lastFrame = now;
        requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    document.getElementById('btn-stamp').addEventListener('click', () => {
        lastTick = lastFrame = performance.now();
        window.__run = {clicked: performance.now(), tick: 0, frame: 0};
    }, true);
    const overlay = document.getElementById('progress-overlay');
    new MutationObserver(() => {
        if (during() && overlay.style.display === 'none') window.__run.ended = performance.now();
    }).observe(overlay, {attributes: true, attributeFilter: ['style']});"""


def measure(source: pathlib.Path, work: pathlib.Path) -> list[dict]:
    folder = work / f"run-{source.stem}"
    wm, driver = program.start(folder)
    try:
        wait_for_page(driver)
        driver.execute_script(WATCH)
        dest = prepare(driver, folder)
        add_through_dialog(driver, [source], page_count(source))
        runs = []
        for _ in range(RUNS):
            driver.find_element("id", "btn-stamp").click()
            runs.append(wait(lambda: (r := driver.execute_script("return window.__run")).get("ended") and r,
                             "the end of the run", timeout=600))
        if len(list(dest.iterdir())) != RUNS:
            raise SystemExit(f"{source.name}: expected {RUNS} stamped files in {dest}")
        return runs
    finally:
        driver.quit()
        wm.terminate()


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-freeze-"))
    try:
        files = [pathlib.Path(a) for a in sys.argv[1:]]
        if not files:
            files = [make_scan(work, pages=PAGES, name="Constat scanne.pdf")]
            if MANUAL.is_file():
                files.append(MANUAL)
        for source in files:
            runs = measure(source, work)
            total = [(r["ended"] - r["clicked"]) / 1000 for r in runs]
            print(f"{source.name}: {page_count(source)} pages, {source.stat().st_size / 1e6:.1f} MB")
            print(f"  run (click to end): median {statistics.median(total):.2f} s of {RUNS}: "
                  + ", ".join(f"{t:.2f}" for t in total))
            print("  longest freeze, timer: " + ", ".join(f"{r['tick']:.0f} ms" for r in runs)
                  + "; frames: " + ", ".join(f"{r['frame']:.0f} ms" for r in runs))
    finally:
        # The web process may still be writing its cache as it ends.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
