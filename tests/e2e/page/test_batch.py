"""Batch stamping on the whole page, with the fake host's file service; the
written files are checked with qpdf and rendered with poppler."""

import subprocess

import pytest

from conftest import Page, own_browser, wait_for
from fake_disk import fixture_bytes, open_desk
from pdf_tools import is_stamp_red, qpdf_check, render

PDF = fixture_bytes("a4-five-pages.pdf")
ROTATED = fixture_bytes("a4-rotate-90.pdf")
RED = "#c81e1e"


@pytest.fixture
def page(page_base_url):
    """Each case's page in a browser of its own: a run's stamping worker ends only with it."""
    with own_browser() as driver:
        yield Page(driver, page_base_url)


@pytest.fixture
def desk(page):
    d = open_desk(page)
    d.set_field("stamp-color-hex", RED)
    return d


def listed(desk, names, start=1, folder="/dest"):
    for name, content in names:
        desk.put(f"/src/{name}", content)
    desk.choose_folder(folder)
    desk.set_field("piece-number", str(start))
    desk.pick([f"/src/{n}" for n, _ in names])
    wait_for(lambda: desk.js("return document.getElementById('btn-stamp').disabled") is False
             and desk.js("return document.getElementById('page-info').textContent") != "1 / 1", what="files listed")
    if len(names) > 1:
        wait_for(lambda: len(desk.rows()) == len(names), what="rows")


def choose_pattern(desk, value, custom=None):
    desk.js("const s = document.getElementById('pattern-select'); s.value = arguments[0];"
            "s.dispatchEvent(new Event('change'));", value)
    if custom is not None:
        desk.set_field("output-pattern", custom)


def stamp_and_wait(desk, clicks=1):
    # Right after a run the button waits a moment before it takes a press again.
    wait_for(lambda: desk.js("return document.getElementById('btn-stamp').disabled") is False,
             what="the stamp button ready")
    if clicks == 1:
        desk.click("btn-stamp")
    else:
        # The later clicks come while the first run waits for its first read.
        desk.js("for (let i = 0; i < arguments[0]; i++) document.getElementById('btn-stamp').click();", clicks)
    wait_for(lambda: not desk.shown("progress-overlay")
             and desk.count("plugin:fs|read_file") > 0, what="end of the run")


def written(desk, tmp_path, path):
    content = desk.get(path)
    assert content is not None, f"{path} was not written"
    out = tmp_path / "out.pdf"
    out.write_bytes(content)
    qpdf_check(out)
    return out


def stamp_box(raster):
    return raster.where(is_stamp_red)


def test_a_run_writes_numbered_stamped_copies_and_advances_the_number(desk, tmp_path):
    listed(desk, [("Conclusions.PDF", PDF), ("Tourné.pdf", ROTATED)], start=3)
    choose_pattern(desk, "Pièce n°{n:03d} - {nom}")
    assert not desk.shown("custom-pattern-wrap")
    # A second click while the run goes on starts no second run.
    stamp_and_wait(desk, clicks=2)
    wait_for(lambda: desk.js("return document.getElementById('progress-label').textContent")
             == "✅ 2 fichier(s) traité(s)", what="completion")
    assert desk.paths() == ["/dest/Pièce n°003 - Conclusions.pdf", "/dest/Pièce n°004 - Tourné.pdf",
                            "/src/Conclusions.PDF", "/src/Tourné.pdf"]
    assert desk.get("/src/Conclusions.PDF") == PDF and desk.get("/src/Tourné.pdf") == ROTATED
    assert desk.count("plugin:fs|write_file") == 2
    assert desk.js("return document.getElementById('piece-number').value") == "5"
    assert desk.js("return window.fakeOpened") == ["/dest"]
    # The list keeps the numbers just stamped.
    assert [n for n, _ in desk.rows()] == ["n°003", "n°004"]
    labels = [tuple(x) for x in desk.js("return window.fakeLabels")]
    assert ("Conclusions.PDF (1/2)", "50%") in labels and ("Tourné.pdf (2/2)", "100%") in labels
    assert labels.index(("Conclusions.PDF (1/2)", "50%")) < labels.index(("Tourné.pdf (2/2)", "100%"))

    out = written(desk, tmp_path, "/dest/Pièce n°003 - Conclusions.pdf")
    src = tmp_path / "src.pdf"
    src.write_bytes(PDF)
    first = render(out, 1)
    # Default place: centre at 0.78 / 0.08 of the page, a 108 pt square
    # (75 px at 50 dpi), the ring 0.88 of it across.
    box = stamp_box(first)
    assert box["n"] > 150, box
    cx, cy = 0.78 * first.width, 0.08 * first.height
    assert abs((box["x0"] + box["x1"]) / 2 - cx) < 3 and abs((box["y0"] + box["y1"]) / 2 - cy) < 3, box
    assert 60 <= box["x1"] - box["x0"] <= 70, box
    assert stamp_box(render(src, 1))["n"] == 0
    for page in (2, 5):
        assert render(out, page).data == render(src, page).data

    # On the turned page the stamp lands in the top right of the page as shown.
    turned = render(written(desk, tmp_path, "/dest/Pièce n°004 - Tourné.pdf"), 1)
    assert turned.width > turned.height
    box = stamp_box(turned)
    cx, cy = 0.78 * turned.width, 0.08 * turned.height
    # Near the top edge the stamp is held 10 pt inside: its centre sits lower.
    assert abs((box["x0"] + box["x1"]) / 2 - cx) < 3, box
    assert box["y0"] >= 10 * 50 / 72 - 1 and box["y1"] < 0.25 * turned.height, box


def test_an_existing_name_stops_the_run_and_keeps_the_number(desk, tmp_path):
    listed(desk, [("a.pdf", PDF), ("b.pdf", PDF), ("c.pdf", PDF)])
    desk.put("/dest/Pièce n°002.pdf", b"")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="banner")
    assert desk.banner() == '"Pièce n°002.pdf" existe déjà. Renommez le fichier ou changez le numéro de départ.'
    assert desk.paths() == ["/dest/Pièce n°001.pdf", "/dest/Pièce n°002.pdf", "/src/a.pdf", "/src/b.pdf", "/src/c.pdf"]
    assert desk.get("/dest/Pièce n°002.pdf") == b""
    written(desk, tmp_path, "/dest/Pièce n°001.pdf")
    assert desk.js("return document.getElementById('piece-number').value") == "1"
    assert desk.js("return window.fakeOpened") == []
    assert desk.rows() == [("n°001", "a.pdf"), ("—", "b.pdf"), ("—", "c.pdf")]
    assert desk.row_notes() == [
        None, 'Non tamponné : "Pièce n°002.pdf" existe déjà dans le dossier de destination',
        "Non tamponné : série arrêtée avant ce fichier"]
    # Running again with the same start number stops at the first output there.
    desk.js("document.getElementById('error-banner').remove()")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="second banner")
    assert desk.banner().startswith('"Pièce n°001.pdf" existe déjà.')
    assert desk.count("plugin:fs|write_file") == 1


@pytest.mark.parametrize("kind, message, free", [
    ("denied", "Permission non accordée", False),
    # The words of a missing file count for nothing: the kind says a file is there.
    ("io", "No such file or directory", False),
    # A path the host refuses: the write is refused too, so nothing can be replaced.
    ("forbidden", "Permission non accordée", True),
], ids=["denied", "io", "forbidden"])
def test_a_probe_counts_the_target_free_only_when_nothing_can_be_there(desk, kind, message, free):
    listed(desk, [("a.pdf", PDF)])
    desk.fail_read("/dest/Pièce n°001.pdf", kind, f"failed to open file at path: /dest/Pièce n°001.pdf: {message}")
    stamp_and_wait(desk)
    if free:
        wait_for(lambda: desk.js("return window.fakeOpened") == ["/dest"], what="folder shown")
        assert desk.banner() is None
        assert desk.get("/dest/Pièce n°001.pdf") is not None
        assert desk.js("return document.getElementById('piece-number').value") == "2"
        return
    wait_for(desk.banner, what="banner")
    assert desk.banner().startswith('"Pièce n°001.pdf" existe déjà.')
    assert desk.count("plugin:fs|write_file") == 0
    assert desk.js("return document.getElementById('piece-number').value") == "1"


def test_a_refused_write_is_saved_as_a_download_and_told_as_such(desk, tmp_path):
    listed(desk, [("a.pdf", PDF), ("b.pdf", PDF)], start=9)
    choose_pattern(desk, "custom", "{nom} – {n:2d}")
    assert desk.shown("custom-pattern-wrap")
    # An unrelated file of the same name already lies in the download folder.
    desk.put("/Téléchargements/a – 09.pdf", b"%PDF-1.4 someone else's file")
    desk.fail_writes("denied", "failed to open file at path: /dest: Permission non accordée")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="report")
    downloads = desk.js("return window.fakeDownloads")
    assert [d["name"] for d in downloads] == ["a – 09.pdf", "b – 10.pdf"]
    assert desk.get("/Téléchargements/a – 09.pdf") == b"%PDF-1.4 someone else's file"
    out = tmp_path / "download.pdf"
    out.write_bytes(desk.get("/Téléchargements/a – 09 (1).pdf"))
    qpdf_check(out)
    assert stamp_box(render(out, 1))["n"] > 150
    assert desk.banner() == (
        "2 fichiers tamponnés mais enregistrés dans \"Téléchargements\", le dossier de destination"
        " ayant refusé l'écriture :\na – 09 (1).pdf\nb – 10.pdf")
    # Stamped, so the number advances; but the folder does not hold them and is not shown.
    assert desk.js("return document.getElementById('piece-number').value") == "11"
    assert desk.js("return window.fakeOpened") == []
    assert desk.rows() == [("n°009", "a.pdf"), ("n°010", "b.pdf")]
    assert desk.row_notes() == ["Enregistré dans les téléchargements : a – 09 (1).pdf",
                                "Enregistré dans les téléchargements : b – 10.pdf"]
    # Back to a listed pattern: the custom field hides and no longer counts.
    desk.fail_writes(None)
    desk.js("document.getElementById('error-banner').remove()")
    choose_pattern(desk, "{nom}")
    assert not desk.shown("custom-pattern-wrap")
    stamp_and_wait(desk)
    wait_for(lambda: desk.get("/dest/b.pdf") is not None, what="second run")
    assert desk.get("/dest/a.pdf") is not None
    # A clean run clears the notes and shows the folder.
    assert desk.row_notes() == [None, None]
    assert desk.js("return window.fakeOpened") == ["/dest"]


def test_a_download_that_fails_leaves_the_file_not_stamped(desk):
    listed(desk, [("a.pdf", PDF), ("b.pdf", PDF)], start=4)
    desk.fail_writes("forbidden", "forbidden path: /dest/Pièce n°004.pdf")
    desk.js("window.fakeDownloadError = 'No space left on device'")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="report")
    assert desk.banner() == "2 fichiers non tamponnés :\na.pdf : écriture refusée\nb.pdf : écriture refusée"
    assert desk.js("return document.getElementById('piece-number').value") == "4"
    assert desk.rows() == [("—", "a.pdf"), ("—", "b.pdf")]
    assert desk.row_notes() == ["Non tamponné : écriture refusée"] * 2


def test_a_file_that_fails_takes_no_number_and_its_row_says_why(desk, tmp_path):
    locked = tmp_path / "locked.pdf"
    src = tmp_path / "src.pdf"
    src.write_bytes(PDF)
    # Opens without a password (so it is listed), but pdf-lib cannot write into it.
    subprocess.run(["qpdf", "--encrypt", "", "owner", "256", "--", str(src), str(locked)], check=True)
    listed(desk, [("a.pdf", PDF), ("b.pdf", PDF), ("c.pdf", PDF), ("d.pdf", locked.read_bytes())], start=5)
    # The second file is gone by the time it is stamped.
    desk.js("window.fakeDisk.delete('/src/b.pdf')")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="failure banner")
    assert desk.banner() == ("2 fichiers tamponnés dans le dossier de destination.\n2 fichiers non tamponnés :\n"
                             "b.pdf : introuvable\nd.pdf : protégé contre la modification")
    assert [p for p in desk.paths() if p.startswith("/dest")] == ["/dest/Pièce n°005.pdf", "/dest/Pièce n°006.pdf"]
    assert desk.js("return document.getElementById('piece-number').value") == "7"
    assert desk.js("return window.fakeOpened") == []
    # The rows show the numbers their files were stamped with.
    assert desk.rows() == [("n°005", "a.pdf"), ("—", "b.pdf"), ("n°006", "c.pdf"), ("—", "d.pdf")]
    assert desk.row_notes() == [None, "Non tamponné : introuvable", None,
                                "Non tamponné : protégé contre la modification"]
    assert desk.js("return Array.from(document.querySelectorAll('.file-list-item.not-stamped'),"
                   " r => r.querySelector('.file-item-name').textContent)") == ["b.pdf", "d.pdf"]
    # Removing a row takes its note with it; the others keep theirs until the next run.
    desk.js("document.querySelectorAll('.file-item-remove')[1].click()")
    assert desk.row_notes() == [None, None, "Non tamponné : protégé contre la modification"]


def test_a_file_made_at_the_target_after_the_probe_is_not_replaced(desk):
    listed(desk, [("a.pdf", PDF)])
    # Someone saves a file under the output name right after the probe found nothing.
    desk.js("""
        const read = window.fakeHostHandlers['plugin:fs|read_file'];
        window.fakeHostHandlers['plugin:fs|read_file'] = (args) => {
            try { return read(args); } finally {
                if (args.path === '/dest/Pièce n°001.pdf') window.fakeDisk.set(args.path, new Uint8Array([1, 2, 3]));
            }
        };""")
    stamp_and_wait(desk)
    wait_for(desk.banner, what="banner")
    assert desk.banner() == '"Pièce n°001.pdf" existe déjà. Renommez le fichier ou changez le numéro de départ.'
    assert desk.get("/dest/Pièce n°001.pdf") == bytes([1, 2, 3])
    assert desk.js("return window.fakeDownloads") == []
    assert desk.js("return document.getElementById('piece-number').value") == "1"


def test_a_source_in_the_destination_is_written_beside_itself(desk, tmp_path):
    desk.put("/dest/Pièce n°001.pdf", PDF)
    desk.choose_folder("/dest")
    desk.pick(["/dest/Pièce n°001.pdf"])
    wait_for(lambda: desk.js("return document.getElementById('btn-stamp').disabled") is False, what="listed")
    stamp_and_wait(desk)
    wait_for(lambda: desk.get("/dest/Pièce n°001 (tamponné).pdf") is not None, what="twin")
    assert desk.get("/dest/Pièce n°001.pdf") == PDF
    written(desk, tmp_path, "/dest/Pièce n°001 (tamponné).pdf")
