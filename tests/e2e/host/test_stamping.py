"""The page's main road in the real program: a destination folder picked in the
native dialog, two PDFs dragged onto the window, one batch, and the written
files checked with qpdf and poppler."""

import pathlib
import shutil
import subprocess
import sys
import time

from conftest import find_window, type_into_file_dialog
from test_drops import drag

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"


def wait(fn, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def choose_destination(driver, folder):
    """Clicks "Choisir…" and picks the folder in the native dialog by typing its path."""
    driver.find_element("id", "btn-choose-folder").click()
    type_into_file_dialog("Choisir un dossier", folder)


def drop_files(files):
    window = find_window("Velorin")
    helper = subprocess.Popen(["/usr/bin/python3", str(pathlib.Path(__file__).with_name("drag_source.py")),
                               *map(str, files)])
    try:
        source = find_window("drag-source", pid=helper.pid)
        time.sleep(0.5)
        drag(source, window)
        time.sleep(1.0)
    finally:
        helper.terminate()
        helper.wait()


def rows(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
        " r => [r.querySelector('.file-item-num').textContent, r.querySelector('.file-item-name').textContent]);")


def test_dropped_pdfs_are_stamped_into_the_picked_folder(driver, tmp_path):
    dest = tmp_path / "Client n°7" / "Pièces tamponnées"
    dest.mkdir(parents=True)
    src = tmp_path / "reçu"
    src.mkdir()
    conclusions = src / "Conclusions.PDF"
    shutil.copy(FIXTURES / "a4-five-pages.pdf", conclusions)
    bordereau = src / "Bordereau #2.pdf"
    subprocess.run(["qpdf", str(FIXTURES / "a4-five-pages.pdf"), "--pages", ".", "4-5", "--",
                    str(bordereau)], check=True)
    originals = {p: p.read_bytes() for p in (conclusions, bordereau)}

    driver.execute_script("""
        const hex = document.getElementById('stamp-color-hex');
        hex.value = '#c81e1e'; hex.dispatchEvent(new Event('input', {bubbles: true}));
        const n = document.getElementById('piece-number');
        n.value = '41'; n.dispatchEvent(new Event('input', {bubbles: true}));
        const s = document.getElementById('pattern-select');
        s.value = 'Pièce n°{n:03d} - {nom}'; s.dispatchEvent(new Event('change'));""")

    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         == "Client n°7 / Pièces tamponnées", "the folder label")

    drop_files([conclusions, bordereau])
    wait(lambda: len(rows(driver)) == 2, "two listed files")
    assert rows(driver) == [["n°041", "Conclusions.PDF"], ["n°042", "Bordereau #2.pdf"]]

    driver.find_element("id", "btn-stamp").click()
    wait(lambda: driver.execute_script("return document.getElementById('piece-number').value") == "43",
         "the end of the run", timeout=60)

    first = dest / "Pièce n°041 - Conclusions.pdf"
    second = dest / "Pièce n°042 - Bordereau #2.pdf"
    assert sorted(p.name for p in dest.iterdir()) == sorted([first.name, second.name])
    for out, source, pages in ((first, conclusions, 5), (second, bordereau, 2)):
        qpdf_check(out)
        assert page_count(out) == pages
        page1 = render(out, 1)
        box = page1.where(is_stamp_red)
        # Centre at 0.78 / 0.08 of the page, a ring 0.88 of 108 pt across (66 px at 50 dpi).
        assert box["n"] > 150, box
        assert abs((box["x0"] + box["x1"]) / 2 - 0.78 * page1.width) < 3, box
        assert abs((box["y0"] + box["y1"]) / 2 - 0.08 * page1.height) < 3, box
        assert 60 <= box["x1"] - box["x0"] <= 70, box
        assert render(source, 1).where(is_stamp_red)["n"] == 0
        assert render(out, 2).data == render(source, 2).data
    for path, content in originals.items():
        assert path.read_bytes() == content
