#!/usr/bin/python3
"""Time to add and to stamp one large scan in the real program.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/stamp_large_file.py
Makes a scan of BENCH_SCAN_PAGES A4 pages at 300 dpi (5: about 33 MB), picks a destination
in the native dialog, adds the scan through the open dialog and stamps it BENCH_RUNS times.
Prints the add time (Return in the dialog to the first page on view, polled every 20 ms) and
each run's time from the click on "Tamponner les PDF" to the end of the run, measured in the
page. The typed paths keep to ASCII, which xdotool types reliably.
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from conftest import type_into_file_dialog, wait_for_page  # noqa: E402
from real_pdfs import make_scan  # noqa: E402
from test_stamping import choose_destination, wait  # noqa: E402
import program  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "3"))
PAGES = int(os.environ.get("BENCH_SCAN_PAGES", "5"))

# The click on btn-stamp and the progress overlay's hiding, on the page's clock.
WATCH_RUN = """
    window.__run = {};
    document.getElementById('btn-stamp').addEventListener('click', () => {
        window.__run = {clicked: performance.now()};
    }, true);
    const overlay = document.getElementById('progress-overlay');
    new MutationObserver(() => {
        if (window.__run.clicked && !window.__run.ended && overlay.style.display === 'none') {
            window.__run.ended = performance.now();
        }
    }).observe(overlay, {attributes: true, attributeFilter: ['style']});"""


def page_info(driver) -> str:
    return driver.execute_script("return document.getElementById('page-info').textContent")


def finished_run(driver):
    run = driver.execute_script("return window.__run")
    return run if run.get("ended") else None


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-"))
    source = make_scan(work, pages=PAGES, name="Constat scanne.pdf")
    dest = work / "Pieces tamponnees"
    dest.mkdir()
    wm, driver = program.start(work)
    try:
        wait_for_page(driver)
        driver.execute_script(WATCH_RUN)
        choose_destination(driver, dest)
        wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
             .endswith(dest.name), "the folder label")

        driver.find_element("id", "btn-open-files").click()
        type_into_file_dialog("Ouvrir des fichiers", source)
        t0 = time.perf_counter()
        while page_info(driver) != f"1 / {PAGES}":
            time.sleep(0.02)
        added = time.perf_counter() - t0

        runs = []
        for _ in range(RUNS):
            driver.find_element("id", "btn-stamp").click()
            run = wait(lambda: finished_run(driver), "the end of the run", timeout=300)
            runs.append((run["ended"] - run["clicked"]) / 1000)
        written = sorted(dest.iterdir())
        if len(written) != RUNS:
            raise SystemExit(f"expected {RUNS} stamped files, found {[p.name for p in written]}")

        print(f"scan: {PAGES} pages, {source.stat().st_size / 1e6:.1f} MB; "
              f"stamped copy {written[0].stat().st_size / 1e6:.1f} MB")
        print(f"add (Return in the dialog to the first page on view): {added:.2f} s")
        print(f"stamp (click to end of run): median {statistics.median(runs):.2f} s of {RUNS}: "
              + ", ".join(f"{r:.2f}" for r in runs))
    finally:
        driver.quit()
        wm.terminate()
        # The web process may still be writing its cache as it ends.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
