#!/usr/bin/python3
"""Processor time the program spends while its progress overlay is on screen.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/progress_cpu.py
Lists the six good real-size documents of tests/e2e/real_pdfs.py, then measures the user and
system time (/proc/PID/stat) of the velorin process and of its WebKit web process:
- for BENCH_SECONDS with the page at rest, the overlay hidden, then shown (no run: what
  showing and animating it costs alone);
- over one run that stamps the six documents, from the click to the end of the run.
A display without a GPU (Xvfb) draws everything in software.
"""

import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from real_pdfs import GOOD, documents  # noqa: E402
from test_stamping import wait  # noqa: E402
from listed_memory import drop_and_list, program_with_destination  # noqa: E402
from watch import program_pids  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
TICK = os.sysconf("SC_CLK_TCK")


def cpu(pids: list[int]) -> dict[str, float]:
    """utime + stime in seconds, by process name."""
    used: dict[str, float] = {}
    for pid in pids:
        try:
            name = pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        used[name] = used.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICK
    return used


def spent(pids, action) -> tuple[dict[str, float], float]:
    """Processor time of each process over `action`, and its wall time."""
    start, t0 = cpu(pids), time.monotonic()
    action()
    end, wall = cpu(pids), time.monotonic() - t0
    return {name: end[name] - start.get(name, 0.0) for name in end}, wall


def show(label: str, used: dict[str, float], wall: float) -> None:
    parts = ", ".join(f"{name} {t:6.2f} s ({100 * t / wall:3.0f} %)" for name, t in sorted(used.items()))
    print(f"{label:>24} over {wall:5.1f} s: {parts}")


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-cpu-"))
    src = work / "pieces"
    src.mkdir()
    docs = documents()
    files = [src / f"{i + 1:02d} {key}.pdf" for i, key in enumerate(GOOD)]
    for key, path in zip(GOOD, files):
        shutil.copyfile(docs[key], path)
    try:
        measure(work, files)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(work, files):
    with program_with_destination(work) as (driver, dest):
        js = driver.execute_script
        drop_and_list(driver, files)
        pids = [p for p in program_pids(driver.service.process.pid)
                if pathlib.Path(f"/proc/{p}/comm").read_text().strip() != "WebKitNetworkPr"]
        time.sleep(3)

        show("at rest, overlay hidden", *spent(pids, lambda: time.sleep(SECONDS)))
        js("document.getElementById('progress-overlay').style.display = 'flex'")
        show("at rest, overlay shown", *spent(pids, lambda: time.sleep(SECONDS)))
        js("document.getElementById('progress-overlay').style.display = 'none'")
        time.sleep(2)

        def run():
            driver.find_element("id", "btn-stamp").click()
            wait(lambda: js("return document.getElementById('piece-number').value") == str(len(files) + 1),
                 "the end of the run", timeout=600)
        show(f"a run of {len(files)} files", *spent(pids, run))
        written = list(dest.iterdir())
        if len(written) != len(files):
            raise SystemExit(f"expected {len(files)} stamped files, found {[p.name for p in written]}")


if __name__ == "__main__":
    main()
