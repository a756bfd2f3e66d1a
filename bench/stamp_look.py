#!/usr/bin/python3
"""Whether two builds stamp the same picture: the stamp's pixels in the PDF and page 1 as
poppler draws it.

Run under an X server:  xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- /usr/bin/python3 bench/stamp_look.py BEFORE_BIN AFTER_BIN
Each build stamps the same two fixtures (one upright, one turned page) twice: with the
circular stamp, then with the rectangular one, in a colour of their own. For each pair of
copies it compares the stamp image's samples (pdfimages: RGB and soft mask) and page 1
rendered by pdftoppm at DPI (default 600): pixels that differ and the largest difference
of a channel.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from conftest import wait_for_page  # noqa: E402
from pdf_tools import render  # noqa: E402
from test_real_documents import add_through_drop, prepare  # noqa: E402
from test_stamping import wait  # noqa: E402
import program  # noqa: E402

DPI = int(os.environ.get("BENCH_DPI", "600"))
FIXTURES = HERE.parent / "tests/fixtures/pdf"
SOURCES = [FIXTURES / "a4-five-pages.pdf", FIXTURES / "a4-rotate-90.pdf"]
# The stamp's form, and the colour typed before the run.
RUNS = [("circle", "#c81e1e"), ("rect", "#1e40af")]


def stamp_with(binary: str, work: pathlib.Path) -> pathlib.Path:
    os.environ["VELORIN_BIN"] = binary
    wm, driver = program.start(work)
    try:
        wait_for_page(driver)
        dest = prepare(driver, work)
        add_through_drop(driver, SOURCES, 5)
        for k, (form, colour) in enumerate(RUNS):
            driver.execute_script("""
                document.querySelector(`.seg-btn[data-value="${arguments[0]}"]`).click();
                const hex = document.getElementById('stamp-color-hex');
                hex.value = arguments[1]; hex.dispatchEvent(new Event('input', {bubbles: true}));""", form, colour)
            driver.find_element("id", "btn-stamp").click()
            done = str(1 + len(SOURCES) * (k + 1))
            wait(lambda: driver.execute_script("return document.getElementById('piece-number').value") == done,
                 "the end of the run", timeout=60)
        return dest
    finally:
        driver.quit()
        wm.terminate()


def samples(pdf: pathlib.Path, out: pathlib.Path) -> list[bytes]:
    """The images of page 1 as pdfimages writes them (the picture, then its soft mask)."""
    out.mkdir()
    subprocess.run(["pdfimages", "-f", "1", "-l", "1", str(pdf), str(out / "i")], check=True)
    return [p.read_bytes() for p in sorted(out.iterdir())]


def compare(a: bytes, b: bytes) -> tuple[int, int]:
    if len(a) != len(b):
        return -1, -1
    differing = largest = 0
    for x, y in zip(a, b):
        if x != y:
            differing += 1
            largest = max(largest, abs(x - y))
    return differing, largest


def main():
    before, after = sys.argv[1:3]
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-look-"))
    try:
        folders = [stamp_with(b, work / name) for b, name in ((before, "before"), (after, "after"))]
        for copy in sorted(p.name for p in folders[0].iterdir()):
            old, new = (f / copy for f in folders)
            images = [samples(p, work / f"img-{side}-{copy}") for p, side in ((old, "a"), (new, "b"))]
            found = [compare(x, y) for x, y in zip(*images)]
            a, b = render(old, 1, DPI), render(new, 1, DPI)
            pixels = sum(1 for i in range(0, len(a.data), 3) if a.data[i:i + 3] != b.data[i:i + 3])
            channels = compare(a.data, b.data)[1]
            print(f"{copy}: images {len(images[0])} / {len(images[1])}, samples differing (count, largest):"
                  f" {found}; page 1 at {DPI} dpi, {a.width}x{a.height}: {pixels} pixels differ, largest"
                  f" channel difference {channels}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
