"""Names that are not UTF-8 (Latin-1 names from old archives) in the real program: dropped,
picked in the folder dialog and remembered across a restart, each reaches the page in a
text form it can hand back to read and write the file."""

import os
import pathlib
import shutil
import time
import urllib.parse

from conftest import find_window, wait_for_page, xdotool
from test_drops import drop_paths
from test_files import call, dialog_answer, read, write

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"

# Each byte that is not part of valid UTF-8 reaches the page as U+F700 + byte.
FOLDER_RAW, FOLDER_TEXT = b"Dossier \xe9t\xe9", "Dossier \uf7e9t\uf7e9"
PDF_RAW, PDF_TEXT = b"Pi\xe8ce n\xb01.pdf", "Pi\uf7e8ce n\uf7b01.pdf"


def latin1_archive(tmp_path: pathlib.Path) -> tuple[bytes, bytes]:
    """A folder "Dossier \\xe9t\\xe9" holding a real PDF "Pi\\xe8ce n\\xb01.pdf", made with
    byte paths; answers both paths."""
    folder = os.fsencode(tmp_path / "archive") + b"/" + FOLDER_RAW
    os.makedirs(folder)
    pdf = folder + b"/" + PDF_RAW
    shutil.copyfile(FIXTURES / "a4-five-pages.pdf", pdf)
    return folder, pdf


def pick_first_entry(driver, start: str, title: str = "Choisir un dossier", keys=("Down",)):
    """Opens the folder dialog in `start`, selects with the keyboard and accepts ("_Choisir"),
    as a user does for a name that cannot be typed."""
    driver.execute_script("""
        window.__picked = undefined;
        hostBridge.core.invoke('plugin:dialog|open', {options: {directory: true, defaultPath: arguments[0]}})
            .then(v => { window.__picked = v; }, e => { window.__picked = 'error: ' + e; });""",
                          start)
    xdotool("windowactivate", "--sync", str(find_window(title)))
    time.sleep(1.0)
    for key in (*keys, "alt+c"):
        xdotool("key", key)
        time.sleep(0.4)
    return dialog_answer(driver)


def test_a_dropped_latin1_pdf_reaches_the_page_and_can_be_read(driver, tmp_path):
    folder, pdf = latin1_archive(tmp_path)
    notices = drop_paths(driver, [os.fsdecode(pdf)])
    expected = f"{tmp_path}/archive/{FOLDER_TEXT}/{PDF_TEXT}"
    assert notices[0]["type"] == "enter" and notices[-1]["type"] == "drop", notices
    assert notices[0]["payload"]["paths"] == [expected]
    assert notices[-1]["payload"]["paths"] == [expected]
    # Still up, and the name the page got reads the file.
    assert call(driver, "plugin:app|name") == {"ok": "Velorin"}
    assert read(driver, expected) == open(pdf, "rb").read()
    # Only the file was granted; a refusal names the path in the same form.
    beside = f"{tmp_path}/archive/{FOLDER_TEXT}/Pièce n°001 - {PDF_TEXT}"
    assert write(driver, beside, b"%PDF") == f"forbidden path: {beside}"


def test_a_latin1_folder_picked_in_the_dialog_can_be_listed_read_and_written_in(driver, tmp_path):
    folder, pdf = latin1_archive(tmp_path)
    picked = pick_first_entry(driver, str(tmp_path / "archive"))
    assert picked == f"{tmp_path}/archive/{FOLDER_TEXT}"
    entries = call(driver, "plugin:fs|read_dir", {"path": picked})["ok"]
    assert [e["name"] for e in entries] == [PDF_TEXT]
    assert read(driver, f"{picked}/{entries[0]['name']}") == open(pdf, "rb").read()
    # A stamped copy beside it, named as the page names it; on disk in the same bytes.
    assert write(driver, f"{picked}/Pièce n°001 - {PDF_TEXT}", b"%PDF-1.7 stamped") == "ok"
    copy = folder + "/Pièce n°001 - ".encode() + PDF_RAW
    assert open(copy, "rb").read() == b"%PDF-1.7 stamped"
    # The opener is allowed the folder by the same name, and hands the desktop its bytes. No
    # file manager answers here, and the desktop's reason for that is in the user's language.
    uri = "file://" + urllib.parse.quote(folder)
    opened = call(driver, "plugin:opener|open_path", {"path": picked})
    assert opened == {"ok": None} or opened.get("error", "").startswith(f"failed to open {uri}: "), opened


def test_a_remembered_latin1_folder_is_writable_again_after_a_restart(driver_for, home, tmp_path):
    folder, _ = latin1_archive(tmp_path)
    first = driver_for()
    wait_for_page(first)
    picked = pick_first_entry(first, str(tmp_path / "archive"))
    assert picked == f"{tmp_path}/archive/{FOLDER_TEXT}"
    first.quit()

    second = driver_for()
    wait_for_page(second)
    assert write(second, f"{picked}/après.pdf", b"%PDF") == "ok"
    assert open(folder + "/après.pdf".encode(), "rb").read() == b"%PDF"
    # The dialog starts in the folder the page names: accepted at once, it answers it again.
    assert pick_first_entry(second, picked, keys=()) == picked


def test_a_dropped_latin1_pdf_is_listed_and_stamped_under_its_own_name(driver, tmp_path):
    from test_stamping import choose_destination, drop_files, rows, run_ended, wait
    _, pdf = latin1_archive(tmp_path)
    dest = tmp_path / "dest"
    dest.mkdir()
    js = driver.execute_script
    js("const s = document.getElementById('pattern-select');"
       "s.value = 'Pièce n°{n:03d} - {nom}'; s.dispatchEvent(new Event('change'));")
    choose_destination(driver, dest)
    wait(lambda: js("return document.getElementById('dest-label').textContent") != "Non défini", "the folder")
    ok = tmp_path / "ok.pdf"
    shutil.copyfile(FIXTURES / "a4-five-pages.pdf", ok)
    drop_files([pathlib.Path(os.fsdecode(pdf)), ok])
    wait(lambda: len(rows(driver)) == 2, "two rows")
    # Listed under its letters; the name the page holds is the one that reaches the file.
    assert rows(driver) == [["n°001", "Pièce n°1.pdf"], ["n°002", "ok.pdf"]]
    driver.find_element("id", "btn-stamp").click()
    run_ended(driver, 3)
    # The stamped copy's name holds the source's own bytes, as the file manager shows them.
    assert sorted(os.listdir(os.fsencode(dest))) == sorted(
        ["Pièce n°001 - ".encode() + PDF_RAW, "Pièce n°002 - ok.pdf".encode()])
