#!/usr/bin/python3
"""The batch of the real program beside qpdf and cp, on real documents.

One command, from the top of the tree (installs what is missing, builds, runs this):

    bash tools/dev.sh bench [--rounds N] [--sets small,large,many] [--no-bridge] [--no-startup]

or, once built and with tools/dev.sh's bench_packages installed:

    xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/batch.py

Each round runs, set after set: the program's batch (a fresh program: the destination picked
in its folder dialog, the files dropped onto its window, a click on "Tamponner les PDF",
timed on the page's clock from the click to the end-of-run notice), then
`qpdf IN --overlay STAMP.pdf --to=1 -- OUT` as one process per file, then `cp` per file.
STAMP.pdf is the stamp cut out of the program's first stamped copy (stamp_overlay.py), so
qpdf embeds the very picture the program draws. During the program's batch the page runs a
16 ms timer and an animation-frame loop whose longest gaps are its longest freeze, and the
resident memory of velorin and its web processes is read every 50 ms, and once more 3 s
after the run, for what the run leaves held.

Every stamped copy must be there and pass `qpdf --check`, with its source's page count; a
batch that does not end, ends with a report of failures, or writes another number of files
stops the benchmark with a non-zero exit. The targets are printed beside the figures, never
enforced. Then bridge_throughput.py runs, and startup.py (start-up to the drawn preview,
beside a bare WebKitGTK view). About 8 minutes with the default rounds.
"""

import argparse
import concurrent.futures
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

from conftest import wait_for_page  # noqa: E402
from test_real_documents import listed  # noqa: E402
from test_stamping import choose_destination, drop_files, wait  # noqa: E402
import corpus  # noqa: E402
import program  # noqa: E402
import stamp_overlay  # noqa: E402
import startup  # noqa: E402
import watch  # noqa: E402

MB = 1e6
# (set, what it is, program/qpdf target)
SETS = {
    "small": ("8 small files", 2.0),
    "large": ("14 files with the large ones", 1.3),
    "many": ("one file of 2,415 pages", 1.3),
}
FREEZE_TARGET_MS = 100
GROWTH_TARGET = 3.0   # times the largest file
AT_REST_TARGET = 2.0  # times the listed files' size
BRIDGE_TARGET = 200   # MB/s each way


class Failed(SystemExit):
    def __init__(self, message: str):
        super().__init__(f"FAILED: {message}")


def npages(path: pathlib.Path) -> int:
    out = subprocess.run(["qpdf", "--show-npages", str(path)], capture_output=True, text=True)
    if out.returncode not in (0, 3):  # 3: warnings
        raise Failed(f"qpdf cannot read {path}: {out.stderr.strip()}")
    return int(out.stdout)


def check_outputs(dest: pathlib.Path, files: list[pathlib.Path], pages: dict) -> list[pathlib.Path]:
    """Every stamped copy there, sound by qpdf, with its source's page count."""
    written = sorted(dest.iterdir())
    if len(written) != len(files):
        raise Failed(f"{len(files)} files listed, {len(written)} written into {dest}: "
                     + ", ".join(p.name for p in written))

    def check(path):
        result = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
        return path, result.returncode, (result.stdout + result.stderr)[-2000:]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for path, rc, out in pool.map(check, written):
            if rc != 0:
                raise Failed(f"qpdf --check fails on {path.name} (exit {rc}):\n{out}")
    got = sorted(npages(p) for p in written)
    want = sorted(pages[f] for f in files)
    if got != want:
        raise Failed(f"page counts of the stamped copies {got}, of the sources {want}")
    return written


def program_batch(work: pathlib.Path, files: list[pathlib.Path], pages: dict) -> dict:
    """One batch in a fresh program; answers its figures and the stamped copies' folder."""
    work.mkdir(parents=True)
    dest = work / "dest"
    dest.mkdir()
    wm, driver = program.start(work)
    try:
        wait_for_page(driver)
        root = driver.service.process.pid
        choose_destination(driver, dest)
        wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
             .endswith(dest.name), "the folder label")
        time.sleep(1.0)
        empty = watch.settled_rss(root)

        drop_files(files)
        names = [f.name for f in files]
        wait(lambda: listed(driver, names, pages[files[0]]), "the dropped files in the list", timeout=180)
        wait(lambda: driver.execute_script("return !document.getElementById('btn-stamp').disabled"),
             "the stamp button", timeout=60)
        time.sleep(1.5)
        at_rest = watch.settled_rss(root)

        driver.execute_script(watch.WATCH_RUN)
        peak = watch.PeakMemory(root)
        before = peak.peak
        peak.start()
        driver.find_element("id", "btn-stamp").click()
        deadline = time.monotonic() + 600
        while True:
            run = driver.execute_script("return window.__bench")
            if run["ended"] is not None:
                break
            if time.monotonic() > deadline:
                raise Failed(f"the batch of {len(files)} files did not end within 10 minutes")
            time.sleep(0.2)
        top = peak.stop()
        # What the run leaves held once it is over, beside the listed files at rest before it.
        time.sleep(3.0)
        after = watch.settled_rss(root)
    finally:
        try:
            driver.quit()
        finally:
            wm.terminate()
            wm.wait()
    if run["banner"] or not run["notice"].startswith("✅") or str(len(files)) not in run["notice"]:
        raise Failed(f"the batch ended with: {run['notice']!r}")
    check_outputs(dest, files, pages)
    return {"seconds": (run["ended"] - run["clicked"]) / 1000, "timer_gap": run["timerGap"], "frame_gap": run["frameGap"],
            "frames": run["frames"], "growth": top - before, "at_rest": at_rest - empty, "kept": after - at_rest,
            "dest": dest}


def per_file(command, files: list[pathlib.Path], out: pathlib.Path) -> float:
    """Seconds for `command(IN, OUT)` run as one process per file, one after the other."""
    out.mkdir(parents=True)
    t0 = time.perf_counter()
    for f in files:
        result = subprocess.run(command(f, out / f.name), capture_output=True, text=True)
        if result.returncode not in (0, 3):  # qpdf's 3: done, with warnings
            raise Failed(f"{' '.join(command(f, out / f.name))}: exit {result.returncode} {result.stderr}")
    seconds = time.perf_counter() - t0
    if len(list(out.iterdir())) != len(files):
        raise Failed(f"{out}: {len(files)} files expected")
    shutil.rmtree(out)
    return seconds


def fmt(value, spec: str) -> str:
    return "—" if value is None else format(value, spec)


def mark(value, target, below=True) -> str:
    if value is None:
        return ""
    return "ok" if (value <= target if below else value >= target) else "MISSED"


def report(sets: dict, results: dict, rounds: int, overlay: dict) -> None:
    keys = [k for k in SETS if k in sets]
    rows = []

    def row(label, values, target=""):
        rows.append((label, values, target))

    def med(key, field):
        return statistics.median(r[field] for r in results[key]["program"])

    size = {k: sum(f.stat().st_size for f in sets[k]) for k in keys}
    largest = {k: max(f.stat().st_size for f in sets[k]) for k in keys}
    row("files", [str(len(sets[k])) for k in keys])
    row("pages", [str(sum(results[k]["pages"])) for k in keys])
    row("size (MB)", [f"{size[k] / MB:.1f}" for k in keys])
    row("largest file (MB)", [f"{largest[k] / MB:.1f}" for k in keys])
    row("program (s, median)", [f"{med(k, 'seconds'):.2f}" for k in keys])
    row("  rounds (s)", [" ".join(f"{r['seconds']:.1f}" for r in results[k]["program"]) for k in keys])
    row("qpdf --overlay (s)", [f"{statistics.median(results[k]['qpdf']):.2f}" for k in keys])
    row("cp (s)", [f"{statistics.median(results[k]['cp']):.3f}" for k in keys])
    ratios = {k: med(k, "seconds") / statistics.median(results[k]["qpdf"]) for k in keys}
    row("program / qpdf", [f"{ratios[k]:.1f}x {mark(ratios[k], SETS[k][1])}" for k in keys],
        "≤ " + " / ".join(f"{SETS[k][1]:g}x" for k in keys))
    freeze = {k: med(k, "timer_gap") for k in keys}
    row("longest freeze (ms, 16 ms timer)", [f"{freeze[k]:.0f} {mark(freeze[k], FREEZE_TARGET_MS)}" for k in keys],
        f"≤ {FREEZE_TARGET_MS} ms")
    frames = {k: med(k, "frame_gap") if med(k, "frames") > 1 else None for k in keys}
    row("longest gap of frames (ms)", [fmt(frames[k], ".0f") for k in keys])
    growth = {k: med(k, "growth") for k in keys}
    row("memory growth in the batch (MB)", [f"{growth[k] / MB:.0f}" for k in keys])
    row("  x largest file", [f"{growth[k] / largest[k]:.1f}x {mark(growth[k] / largest[k], GROWTH_TARGET)}"
                             for k in keys], f"≤ {GROWTH_TARGET:g}x")
    rest = {k: med(k, "at_rest") for k in keys}
    row("listed files at rest (MB)", [f"{rest[k] / MB:.0f}" for k in keys])
    row("  x their size", [f"{rest[k] / size[k]:.1f}x {mark(rest[k] / size[k], AT_REST_TARGET)}" for k in keys],
        f"≤ {AT_REST_TARGET:g}x")
    row("held 3 s after the run, over at rest (MB)", [f"{med(k, 'kept') / MB:.0f}" for k in keys])

    width = max(len(r[0]) for r in rows) + 2
    cols = [max([len(k)] + [len(r[1][i]) for r in rows]) + 2 for i, k in enumerate(keys)]
    print(f"\nBatch: each line the median of {rounds} round{'s' if rounds > 1 else ''} "
          f"(memory: resident, velorin + its web processes, read every 50 ms)")
    print(" " * width + "".join(k.rjust(c) for k, c in zip(keys, cols)) + "   target")
    for label, values, target in rows:
        print(label.ljust(width) + "".join(v.rjust(c) for v, c in zip(values, cols)) + ("   " + target if target else ""))
    for name, (w, h, n) in overlay.items():
        print(f"STAMP.pdf: the program's stamp picture {name} {w}x{h}, {n / 1000:.0f} kB with its mask")


def describe(sets: dict, pages: dict) -> None:
    print("Corpus:")
    for f in sorted({f for files in sets.values() for f in files}, key=lambda p: p.stat().st_size):
        print(f"  {f.name:26} {f.stat().st_size / MB:7.3f} MB {pages[f]:5} pages  {corpus.ORIGIN[f.name]}")
    for k, files in sets.items():
        print(f"  {k}: {', '.join(f.name for f in files)}")


def machine() -> str:
    load = os.getloadavg()
    return f"{os.cpu_count()} cores, load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}"


def bridge() -> None:
    print("\nBridge (bench/bridge_throughput.py):", flush=True)
    out = subprocess.run([sys.executable, str(HERE / "bridge_throughput.py")], capture_output=True, text=True)
    print(out.stdout, end="")
    if out.returncode:
        raise Failed(f"bridge_throughput.py: exit {out.returncode}\n{out.stderr[-2000:]}")
    for line in out.stdout.splitlines():
        fields = line.split()
        if fields and fields[0] == "20Mi":
            # Each figure is "median/best": the median is the one held to the target.
            read, write = (float(f.split("/")[0]) for f in fields[1:3])
            print(f"20 MiB through the bridge: read {read:.0f} MB/s {mark(read, BRIDGE_TARGET, False)}, "
                  f"write {write:.0f} MB/s {mark(write, BRIDGE_TARGET, False)}   target ≥ {BRIDGE_TARGET} MB/s each way")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sets", default=",".join(SETS), help="among " + ",".join(SETS))
    parser.add_argument("--no-bridge", action="store_true", help="leave out bridge_throughput.py")
    parser.add_argument("--no-startup", action="store_true", help="leave out startup.py")
    args = parser.parse_args()
    chosen = [k for k in args.sets.split(",") if k]
    if not chosen or any(k not in SETS for k in chosen):
        parser.error(f"--sets takes names among {', '.join(SETS)}")

    started = time.monotonic()
    print(f"Machine: {machine()}", flush=True)
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-batch-"))
    try:
        all_sets = corpus.build(work / "corpus")
        sets = {k: all_sets[k] for k in chosen}
        pages = {f: npages(f) for files in sets.values() for f in files}
        describe(sets, pages)
        overlay_pdf = work / "STAMP.pdf"
        overlay = {}
        results = {k: {"program": [], "qpdf": [], "cp": [], "pages": [pages[f] for f in sets[k]]}
                   for k in sets}
        for r in range(1, args.rounds + 1):
            for k, files in sets.items():
                run = program_batch(work / f"round{r}-{k}", files, pages)
                print(f"round {r} {k}: program {run['seconds']:.2f} s, freeze {run['timer_gap']:.0f} ms, "
                      f"growth {run['growth'] / MB:.0f} MB, at rest {run['at_rest'] / MB:.0f} MB", flush=True)
                if not overlay_pdf.exists():
                    first = sorted(run["dest"].iterdir())[0]
                    overlay = stamp_overlay.cut(first, files[0], overlay_pdf)
                shutil.rmtree(run.pop("dest").parent, ignore_errors=True)
                results[k]["program"].append(run)
                results[k]["qpdf"].append(per_file(
                    lambda f, o: ["qpdf", str(f), "--overlay", str(overlay_pdf), "--to=1", "--", str(o)],
                    files, work / "qpdf"))
                results[k]["cp"].append(per_file(lambda f, o: ["cp", str(f), str(o)], files, work / "cp"))
        report(sets, results, args.rounds, overlay)
        print(f"Machine after the batches: {machine()}", flush=True)
        if not args.no_bridge:
            bridge()
        if not args.no_startup:
            startup.main(work / "startup")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"\nDone in {time.monotonic() - started:.0f} s.")


if __name__ == "__main__":
    main()
