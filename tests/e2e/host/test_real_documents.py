"""Real-size documents on the main road of the real program: long exports, a scan of many
megabytes, a browser printout with object streams and a file joined by poppler, taken in
through the native open dialog and through a drop, stamped in one batch and checked with
qpdf and poppler; files either side of 256 KiB; and a drop mixed with broken and locked
files, which must leave the program up and the good files listed."""

import concurrent.futures
import functools
import hashlib
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unicodedata

import pytest
from selenium.webdriver.common.actions.action_builder import ActionBuilder

from conftest import find_window, type_into_file_dialog
from test_stamping import banner, choose_destination, drop_files, rows, run_ended, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import real_pdfs  # noqa: E402
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

# The names the documents arrive under, as a lawyer's folder has them.
ARRIVING = {
    "text": "Rapport d'expertise.pdf", "scan": "Constat scanné.pdf", "printout": "Relevé imprimé.pdf",
    "merged": "Annexes réunies.pdf", "below_256k": "Courrier 1.pdf", "above_256k": "Courrier 2.pdf",
    "user_password": "Bilan protégé.pdf", "owner_password": "Bilan verrouillé.pdf",
    "truncated": "Envoi interrompu.pdf", "empty": "Vide.pdf", "not_a_pdf": "Note.pdf",
}
FOUR = ("text", "scan", "printout", "merged")

# console.error, kept for the failure messages (WebKitWebDriver has no log to read).
KEEP_ERRORS = """
    window.__errors = [];
    const original = console.error;
    console.error = (...args) => {
        window.__errors.push(args.map(a => a && a.stack ? String(a) + ' ' + a.stack : String(a)).join(' '));
        original.apply(console, args);
    };"""

# Centre of what the page view's stamp overlay shows, as fractions of the overlay.
OVERLAY_CENTRE = """
    const c = document.getElementById('stamp-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let x0 = c.width, x1 = -1, y0 = c.height, y1 = -1;
    for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
        if (d[(y * c.width + x) * 4 + 3] === 0) continue;
        if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
    }
    return x1 < 0 ? null : {x: (x0 + x1 + 1) / 2 / c.width, y: (y0 + y1 + 1) / 2 / c.height};"""


@pytest.fixture(scope="module")
def docs():
    return real_pdfs.documents()


def typable(name: str) -> str:
    """The name without its accents: xdotool loses non-ASCII keys now and then on a busy
    machine, so paths typed into a dialog keep to ASCII."""
    return unicodedata.normalize("NFKD", name).encode("ascii", "ignore").decode()


def arrive(docs, tmp_path: pathlib.Path, keys, typed: bool = False) -> list[pathlib.Path]:
    """Copies documents into a folder of the test under the names they arrive with."""
    folder = tmp_path / (typable("reçu") if typed else "reçu")
    folder.mkdir()
    paths = [folder / (typable(ARRIVING[key]) if typed else ARRIVING[key]) for key in keys]
    for key, path in zip(keys, paths):
        shutil.copyfile(docs[key], path)
    return paths


def errors(driver) -> list[str]:
    return driver.execute_script("return window.__errors || []")


def wait_page(driver, fn, what: str, timeout: float = 60):
    """wait, with what the page shows and wrote to console.error when it times out."""
    try:
        return wait(fn, what, timeout=timeout)
    except AssertionError as timed_out:
        state = driver.execute_script(
            "return [document.getElementById('page-info').textContent,"
            " document.getElementById('progress-label').textContent]")
        raise AssertionError(f"{timed_out}; page info and progress {state}; banner {banner(driver)!r};"
                             f" console.error {errors(driver)}")


def prepare(driver, tmp_path: pathlib.Path) -> pathlib.Path:
    """The tests' stamp colour and a destination folder picked in the dialog."""
    dest = tmp_path / typable("Pièces tamponnées")
    driver.execute_script(KEEP_ERRORS + """
        const hex = document.getElementById('stamp-color-hex');
        hex.value = '#c81e1e'; hex.dispatchEvent(new Event('input', {bubbles: true}));""")
    dest.mkdir()
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         == f"{dest.parent.name} / {dest.name}", "the folder label")
    return dest


def listed(driver, names, first_pages: int) -> bool:
    """True once the page shows these files: the first file on view and, from two files on,
    every row."""
    on_view = driver.execute_script("return document.getElementById('page-info').textContent")
    if len(names) == 1:
        return on_view == f"1 / {first_pages}"
    return [name for _, name in rows(driver)] == names


def add_through_dialog(driver, paths, first_pages: int) -> None:
    """One opening of the native dialog per file: the drop zone's button, then the toolbar's."""
    for i, path in enumerate(paths):
        driver.find_element("id", "btn-add-files" if i else "btn-open-files").click()
        type_into_file_dialog("Ouvrir des fichiers", path)
        names = [p.name for p in paths[:i + 1]]
        wait_page(driver, lambda: listed(driver, names, first_pages), f"{path.name} in the list")


def add_through_drop(driver, paths, first_pages: int) -> None:
    drop_files(paths)
    names = [p.name for p in paths]
    wait_page(driver, lambda: listed(driver, names, first_pages), "the dropped files in the list")


def move_stamp(driver, fx: float, fy: float) -> None:
    """Fits the page into the view and presses on it at these fractions of the page, as a
    user places the stamp."""
    driver.find_element("id", "btn-zoom-fit").click()
    box = driver.execute_script("const b = document.getElementById('canvas-wrap').getBoundingClientRect();"
                                "return [b.left, b.top, b.width, b.height];")
    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(round(box[0] + fx * box[2]), round(box[1] + fy * box[3]))
    actions.pointer_action.pointer_down()
    actions.pointer_action.pointer_up()
    actions.perform()


def shown_stamp(driver) -> dict:
    """Where the page view shows the stamp, once it has drawn the page."""
    return wait_page(driver, lambda: driver.execute_script(OVERLAY_CENTRE), "the stamp on the page view")


@functools.cache
def page_digests(path: pathlib.Path, dpi: int = 20) -> tuple[str, ...]:
    """Every page rendered by one pdftoppm run, as digests in page order."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["pdftoppm", "-r", str(dpi), str(path), f"{out}/p"], check=True)
        return tuple(hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(pathlib.Path(out).iterdir()))


def stamp_and_check(driver, dest, sources, originals, preview) -> None:
    """Runs the batch and checks each output against its source: structure, page count,
    pages 2 to N as rendered, the stamp on page 1 where the preview showed it; and the
    sources untouched."""
    n = len(sources)
    driver.find_element("id", "btn-stamp").click()
    run_ended(driver, n + 1, timeout=120)
    outputs = [dest / f"Pièce n°{i:03d}.pdf" for i in range(1, n + 1)]
    assert sorted(p.name for p in dest.iterdir()) == sorted(p.name for p in outputs), errors(driver)

    damaged = {}
    with concurrent.futures.ThreadPoolExecutor() as pool:
        renders = {p: pool.submit(page_digests, p) for p in (*outputs, *originals)}
        for out, source, original in zip(outputs, sources, originals):
            pages = page_count(original)
            assert page_count(out) == pages, out
            got, want = renders[out].result(), renders[original].result()
            assert len(got) == pages
            assert got[1:] == want[1:], f"{source.name}: pages 2-{pages} differ"
            page1 = render(out, 1)
            box = page1.where(is_stamp_red)
            assert box["n"] > 150, (source.name, box)
            # The ring, 0.88 of the 108 pt stamp across, is 66 px at 50 dpi on every page size.
            assert 60 <= box["x1"] - box["x0"] <= 70, (source.name, box)
            centre = ((box["x0"] + box["x1"]) / 2, (box["y0"] + box["y1"]) / 2)
            shown = (preview["x"] * page1.width, preview["y"] * page1.height)
            assert abs(centre[0] - shown[0]) < 3 and abs(centre[1] - shown[1]) < 3, (source.name, centre, shown)
            assert render(original, 1).where(is_stamp_red)["n"] == 0
            # Checked last and for every file, so a damaged copy names all that went wrong.
            try:
                qpdf_check(out)
            except AssertionError as check:
                damaged[f"{out.name} from {source.name}"] = str(check)
    for source, original in zip(sources, originals):
        assert source.read_bytes() == original.read_bytes(), f"{source.name} was changed"
    assert not damaged, damaged


# How the four documents come in, whether their paths are typed (then kept to ASCII), and
# where the stamp is put before the run (None: where the page puts it at first, 0.78 / 0.08).
ROADS = {
    "open dialog, stamp moved": (add_through_dialog, True, (0.32, 0.27)),
    "one drop, stamp where it starts": (add_through_drop, False, None),
}


@pytest.mark.parametrize("road", ROADS)
def test_real_size_documents_are_stamped_in_one_batch(driver, tmp_path, docs, road):
    add, typed, place = ROADS[road]
    dest = prepare(driver, tmp_path)
    sources = arrive(docs, tmp_path, FOUR, typed)
    add(driver, sources, page_count(docs[FOUR[0]]))
    assert rows(driver) == [[f"n°{i:03d}", p.name] for i, p in enumerate(sources, 1)], errors(driver)

    if place:
        move_stamp(driver, *place)
    preview = shown_stamp(driver)
    expected = place or (0.78, 0.08)
    assert abs(preview["x"] - expected[0]) < 0.01 and abs(preview["y"] - expected[1]) < 0.01, preview
    stamp_and_check(driver, dest, sources, [docs[k] for k in FOUR], preview)


def test_files_either_side_of_256_kib_are_listed_and_stamped(driver, tmp_path, docs):
    keys = ("below_256k", "above_256k")
    sizes = [docs[k].stat().st_size for k in keys]
    assert sizes[0] < real_pdfs.THRESHOLD < sizes[1], sizes
    dest = prepare(driver, tmp_path)
    sources = arrive(docs, tmp_path, keys)
    add_through_drop(driver, sources, 2)
    preview = shown_stamp(driver)
    stamp_and_check(driver, dest, sources, [docs[k] for k in keys], preview)


# The files of real_pdfs.BAD refused at intake, with the reason the user reads; a document
# locked against changes opens without a password and is listed.
REFUSED = {"user_password": "protégé par mot de passe", "truncated": "fichier endommagé (incomplet)",
           "empty": "fichier vide", "not_a_pdf": "pas un PDF"}


def test_a_drop_with_broken_and_locked_files_names_the_refused_and_lists_the_rest(driver, tmp_path, docs):
    keys = ("below_256k", *real_pdfs.BAD[:3], "printout", *real_pdfs.BAD[3:], "above_256k")
    prepare(driver, tmp_path)
    dropped = arrive(docs, tmp_path, keys)
    taken = [path.name for key, path in zip(keys, dropped) if key not in REFUSED]
    printout = dropped[keys.index("printout")].name
    drop_files(dropped)
    # Every file of the drop has been dealt with once the last one, a good one, is listed.
    wait_page(driver, lambda: taken[-1] in [name for _, name in rows(driver)], "the last file of the drop")
    listed_names = [name for _, name in rows(driver)]
    assert listed_names == taken, (listed_names, errors(driver))
    wait_page(driver, lambda: banner(driver), "the intake banner", timeout=10)
    assert banner(driver) == "\n".join([f"{len(REFUSED)} fichiers non ajoutés :", *(
        f"{path.name} : {REFUSED[key]}" for key, path in zip(keys, dropped) if key in REFUSED)])
    # The program is still up and its page still answers and draws.
    find_window("Velorin")
    assert driver.execute_script("return document.readyState") == "complete"
    row = driver.find_elements("css selector", "#file-list-items .file-list-item")[listed_names.index(printout)]
    row.click()
    wait_page(driver, lambda: driver.execute_script("return document.getElementById('page-info').textContent")
              == f"1 / {page_count(docs['printout'])}", "the printout on view", timeout=20)
