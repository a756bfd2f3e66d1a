#!/usr/bin/python3
"""Memory the program takes for the files of its list.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/listed_memory.py [FOLDER]
Lists the PDFs of FOLDER (default: the real-size documents of tests/e2e/real_pdfs.py, copied
under other names until there are at least BENCH_FILES files and BENCH_MB megabytes), dropped
onto the window in one drop, then shows each file once by clicking its row. Prints the
program's memory (the velorin process and its WebKit web and network processes, summed:
VmRSS, and Pss from /proc/PID/smaps_rollup) before the drop, once every file is listed, and
after the clicks, with the growth against the size of the files.
"""

import contextlib
import os
import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from conftest import wait_for_page  # noqa: E402
from real_pdfs import GOOD, documents  # noqa: E402
from test_stamping import choose_destination, drop_files, rows, wait  # noqa: E402
import program  # noqa: E402
from watch import program_pids  # noqa: E402

FILES = int(os.environ.get("BENCH_FILES", "14"))
MEGABYTES = float(os.environ.get("BENCH_MB", "50"))
# Time for the web process to let go of what it no longer needs before a reading.
SETTLE = float(os.environ.get("BENCH_SETTLE", "8"))


def corpus(work: pathlib.Path) -> list[pathlib.Path]:
    folder = work / "pieces"
    folder.mkdir()
    if len(sys.argv) > 1:
        for source in sorted(pathlib.Path(sys.argv[1]).glob("*.pdf")):
            shutil.copyfile(source, folder / source.name)
        return sorted(folder.iterdir())
    docs = documents()
    made, k = [], 0
    while len(made) < FILES or sum(p.stat().st_size for p in made) < MEGABYTES * 1e6:
        key = GOOD[k % len(GOOD)]
        made.append(folder / f"{k + 1:02d} {key}.pdf")
        shutil.copyfile(docs[key], made[-1])
        k += 1
    return made


def memory(pids: list[int]) -> tuple[float, float]:
    """Summed VmRSS and Pss, in MB."""
    rss = pss = 0
    for pid in pids:
        try:
            status = pathlib.Path(f"/proc/{pid}/status").read_text()
            rollup = pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text()
        except OSError:
            continue
        rss += next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
        pss += next(int(line.split()[1]) for line in rollup.splitlines() if line.startswith("Pss:"))
    return rss / 1024, pss / 1024


@contextlib.contextmanager
def program_with_destination(work: pathlib.Path):
    """The real program with a destination folder picked in its dialog; answers the driver and
    the folder, and removes `work` at the end."""
    dest = work / "Pieces tamponnees"
    dest.mkdir()
    wm, driver = program.start(work)
    try:
        wait_for_page(driver)
        choose_destination(driver, dest)
        wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
             .endswith(dest.name), "the folder label")
        yield driver, dest
    finally:
        driver.quit()
        wm.terminate()
        # The web process may still be writing its cache as it ends.
        shutil.rmtree(work, ignore_errors=True)


def drop_and_list(driver, files) -> None:
    """Drops the files onto the window in one drop and waits for every row."""
    drop_files(files)
    wait(lambda: len(rows(driver)) == len(files), "every file in the list", timeout=600)


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-memory-"))
    files = corpus(work)
    size = sum(p.stat().st_size for p in files) / 1e6
    with program_with_destination(work) as (driver, _):
        pids = program_pids(driver.service.process.pid)
        names = sorted({pathlib.Path(f"/proc/{p}/comm").read_text().strip() for p in pids})
        time.sleep(SETTLE)
        before = memory(pids)

        drop_and_list(driver, files)
        wait(lambda: driver.execute_script("return document.getElementById('page-info').textContent")
             .startswith("1 / "), "the first file on view", timeout=120)
        time.sleep(SETTLE)
        listed = memory(pids)

        for i in range(len(files)):
            driver.execute_script(
                "document.querySelectorAll('#file-list-items .file-list-item')[arguments[0]].click()", i)
            wait(lambda: driver.execute_script(
                "return document.querySelector('.file-list-item.active')?.dataset.idx") == str(i)
                and driver.execute_script("return document.getElementById('page-info').textContent")
                .startswith("1 / "), f"file {i + 1} on view", timeout=120)
            time.sleep(1)
        time.sleep(SETTLE)
        clicked = memory(pids)

        print(f"{len(files)} files, {size:.1f} MB; processes: {', '.join(names)}")
        for label, (rss, pss) in (("before the drop", before), ("every file listed", listed),
                                  ("each file shown once", clicked)):
            print(f"{label:>22}: RSS {rss:7.0f} MB (+{rss - before[0]:5.0f}, {(rss - before[0]) / size:4.1f}x)"
                  f"   PSS {pss:7.0f} MB (+{pss - before[1]:5.0f}, {(pss - before[1]) / size:4.1f}x)")


if __name__ == "__main__":
    main()
