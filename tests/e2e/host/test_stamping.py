"""The page's main road in the real program, on a French desktop: a destination
folder picked in the native dialog, two PDFs dragged onto the window, one batch,
the written files checked with qpdf and poppler, and a second run into the same
folder that stops at the first name already taken."""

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


def banner(driver):
    return driver.execute_script(
        "const b = document.getElementById('error-banner'); return b ? b.textContent : null;")


def next_number(driver) -> str:
    return driver.execute_script("return document.getElementById('piece-number').value")


def set_next_number(driver, n: int) -> None:
    driver.execute_script("const n = document.getElementById('piece-number');"
                          "n.value = arguments[0]; n.dispatchEvent(new Event('input', {bubbles: true}));", str(n))


def press_stamp(driver) -> None:
    """Presses the stamp button once it can be pressed: no run starts while one runs, while
    files are being added, or right after a run."""
    button = driver.find_element("id", "btn-stamp")
    wait(button.is_enabled, "the stamp button to be enabled", timeout=30)
    button.click()


def run_ended(driver, expected_next: int, timeout: float = 60) -> None:
    """Waits for the end of a run that writes every file into the destination folder: the next
    number moves on and no banner comes. A run that stops early or reports a failure shows a
    banner instead, which the failure quotes, with the page's console errors when kept."""
    ended = wait(lambda: next_number(driver) == str(expected_next) or banner(driver), "the end of the run",
                 timeout)
    if ended is not True:
        kept = driver.execute_script("return window.__errors || []")
        raise AssertionError(f"the run did not end with the next number {expected_next}: the page says {ended!r}"
                             + (f"; console.error {kept}" if kept else ""))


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
        const s = document.getElementById('pattern-select');
        s.value = 'Pièce n°{n:03d} - {nom}'; s.dispatchEvent(new Event('change'));""")
    set_next_number(driver, 41)

    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         == "Client n°7 / Pièces tamponnées", "the folder label")

    drop_files([conclusions, bordereau])
    wait(lambda: len(rows(driver)) == 2, "two listed files")
    assert rows(driver) == [["n°041", "Conclusions.PDF"], ["n°042", "Bordereau #2.pdf"]]

    press_stamp(driver)
    run_ended(driver, 43)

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

    # Again from 41: the first name is taken, so the run stops there and touches nothing.
    written = {p: (p.read_bytes(), p.stat().st_ino, p.stat().st_mtime_ns) for p in (first, second)}
    set_next_number(driver, 41)
    press_stamp(driver)
    wait(lambda: banner(driver), "the taken name's banner", timeout=60)
    assert banner(driver) == ('"Pièce n°041 - Conclusions.pdf" existe déjà.'
                              ' Renommez le fichier ou changez le numéro de départ.')
    assert next_number(driver) == "41"
    assert {p: (p.read_bytes(), p.stat().st_ino, p.stat().st_mtime_ns) for p in (first, second)} == written
    assert sorted(p.name for p in dest.iterdir()) == sorted([first.name, second.name])
