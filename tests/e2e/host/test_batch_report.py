"""What the user is told, in the real program: files refused at intake named with their
reasons, and a run whose destination is gone, with a file that vanished and one that cannot
be written into, reported file by file; nothing in the download folder is replaced."""

import pathlib
import shutil
import subprocess
import sys

from test_stamping import choose_destination, drop_files, rows, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"
PDF = FIXTURES / "a4-five-pages.pdf"


def banner(driver):
    return driver.execute_script(
        "const b = document.getElementById('error-banner'); return b ? b.textContent : null;")


def notes(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
        " r => r.querySelector('.file-item-status')?.textContent ?? null);")


def encrypt(src, out, user):
    subprocess.run(["qpdf", "--encrypt", user, "owner", "256", "--", str(src), str(out)], check=True)


def test_refusals_and_a_run_that_cannot_reach_its_folder_are_told_file_by_file(driver, home, tmp_path):
    src = tmp_path / "reçu"
    src.mkdir()
    good = src / "Conclusions.pdf"
    shutil.copy(PDF, good)
    gone = src / "Bordereau.pdf"
    shutil.copy(PDF, gone)
    locked = src / "Verrouillé.pdf"
    encrypt(PDF, locked, user="")
    encrypt(PDF, src / "Secret.pdf", user="motdepasse")
    (src / "Vide.pdf").write_bytes(b"")
    (src / "Note.pdf").write_text("Ceci n'est pas un PDF.\n")
    (src / "Coupé.pdf").write_bytes(PDF.read_bytes()[: PDF.stat().st_size // 2])
    originals = {p: p.read_bytes() for p in src.iterdir()}

    dest = tmp_path / "Pièces"
    dest.mkdir()
    driver.execute_script("""
        const hex = document.getElementById('stamp-color-hex');
        hex.value = '#c81e1e'; hex.dispatchEvent(new Event('input', {bubbles: true}));""")
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         .endswith("Pièces"), "the folder label")

    drop_files([good, src / "Secret.pdf", gone, src / "Vide.pdf", src / "Note.pdf", locked,
                src / "Coupé.pdf"])
    wait(lambda: len(rows(driver)) == 3, "three listed files")
    wait(lambda: banner(driver), "the intake banner")
    assert banner(driver) == "\n".join([
        "4 fichiers non ajoutés :", "Secret.pdf : protégé par mot de passe", "Vide.pdf : fichier vide",
        "Note.pdf : pas un PDF", "Coupé.pdf : fichier endommagé (incomplet)"])
    assert rows(driver) == [["n°001", "Conclusions.pdf"], ["n°002", "Bordereau.pdf"],
                            ["n°003", "Verrouillé.pdf"]]
    wait(lambda: banner(driver) is None, "the intake banner to go", timeout=10)

    # Before the run: the destination folder goes, one source goes, and the download folder
    # already holds an unrelated file under the first output name.
    downloads = home.downloads
    downloads.mkdir(parents=True, exist_ok=True)
    unrelated = downloads / "Pièce n°001.pdf"
    unrelated.write_bytes(b"%PDF-1.4 un autre document\n%%EOF\n")
    dest.rmdir()
    gone.unlink()

    driver.find_element("id", "btn-stamp").click()
    wait(lambda: banner(driver), "the end-of-run report", timeout=90)
    assert banner(driver) == "\n".join([
        "1 fichier tamponné mais enregistré dans \"Téléchargements\", le dossier de destination"
        " ayant refusé l'écriture :",
        "Pièce n°001 (1).pdf",
        "2 fichiers non tamponnés :",
        "Bordereau.pdf : introuvable",
        "Verrouillé.pdf : protégé contre la modification"])
    assert rows(driver) == [["n°001", "Conclusions.pdf"], ["—", "Bordereau.pdf"], ["—", "Verrouillé.pdf"]]
    assert notes(driver) == ["Enregistré dans les téléchargements : Pièce n°001 (1).pdf",
                             "Non tamponné : introuvable",
                             "Non tamponné : protégé contre la modification"]
    assert driver.execute_script("return document.getElementById('piece-number').value") == "2"

    assert unrelated.read_bytes() == b"%PDF-1.4 un autre document\n%%EOF\n"
    saved = downloads / "Pièce n°001 (1).pdf"
    qpdf_check(saved)
    assert page_count(saved) == 5
    assert render(saved, 1).where(is_stamp_red)["n"] > 150
    assert render(saved, 3).data == render(good, 3).data
    assert sorted(p.name for p in downloads.iterdir()) == ["Pièce n°001 (1).pdf", "Pièce n°001.pdf"]
    assert not dest.exists(), "the gone folder is not made again"
    for path, content in originals.items():
        if path.exists():
            assert path.read_bytes() == content
