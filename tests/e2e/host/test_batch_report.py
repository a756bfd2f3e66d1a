"""What the user is told, in the real program on a French desktop: files refused at intake
named with their reasons, and a run whose destination refuses every write (gone, a file in its
place, or a folder nothing can be made in), with a file that vanished and one that cannot be
written into, reported file by file; nothing in the download folder is replaced."""

import pathlib
import shutil
import subprocess
import sys

import pytest

from test_stamping import banner, choose_destination, drop_files, rows, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"
PDF = FIXTURES / "a4-five-pages.pdf"


def notes(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
        " r => r.querySelector('.file-item-status')?.textContent ?? null);")


def encrypt(src, out, user):
    subprocess.run(["qpdf", "--encrypt", user, "owner", "256", "--", str(src), str(out)], check=True)


def chattr(flag: str, path) -> None:
    done = subprocess.run(["chattr", flag, str(path)], capture_output=True, text=True)
    assert done.returncode == 0, (f"chattr {flag} {path}: {done.stderr.strip()} (root needs CAP_LINUX_IMMUTABLE"
                                  " and a file system that keeps the flag)")


# How the destination folder comes to refuse every write after it was picked; each answers a
# check that it is left as it was. The tests run as root, whom a folder's mode does not stop.
def removed(dest, request):
    dest.rmdir()
    return lambda: not dest.exists()


def replaced_by_a_file(dest, request):
    dest.rmdir()
    dest.write_bytes(b"pas un dossier")
    return lambda: dest.read_bytes() == b"pas un dossier"


def made_immutable(dest, request):
    """Still there and listed, but nothing can be made in it, not even by root."""
    chattr("+i", dest)
    request.addfinalizer(lambda: chattr("-i", dest))
    return lambda: dest.is_dir() and list(dest.iterdir()) == []


REFUSING_DESTINATIONS = {"removed": removed, "replaced by a file": replaced_by_a_file,
                         "made immutable": made_immutable}


@pytest.mark.parametrize("refusal", REFUSING_DESTINATIONS)
def test_refusals_and_a_run_that_cannot_reach_its_folder_are_told_file_by_file(driver, home, tmp_path,
                                                                                request, refusal):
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
    # Dropped with no file behind it: it went after the file manager listed it.
    vanished = src / "Disparu.pdf"

    dest = tmp_path / "Pièces"
    dest.mkdir()
    driver.execute_script("""
        const hex = document.getElementById('stamp-color-hex');
        hex.value = '#c81e1e'; hex.dispatchEvent(new Event('input', {bubbles: true}));""")
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         .endswith("Pièces"), "the folder label")

    drop_files([good, src / "Secret.pdf", gone, src / "Vide.pdf", src / "Note.pdf", vanished, locked,
                src / "Coupé.pdf"])
    wait(lambda: len(rows(driver)) == 3, "three listed files")
    wait(lambda: banner(driver), "the intake banner")
    assert banner(driver) == "\n".join([
        "5 fichiers non ajoutés :", "Secret.pdf : protégé par mot de passe", "Vide.pdf : fichier vide",
        "Note.pdf : pas un PDF", "Disparu.pdf : introuvable", "Coupé.pdf : fichier endommagé (incomplet)"])
    assert rows(driver) == [["n°001", "Conclusions.pdf"], ["n°002", "Bordereau.pdf"],
                            ["n°003", "Verrouillé.pdf"]]
    wait(lambda: banner(driver) is None, "the intake banner to go", timeout=10)

    # Before the run: the destination folder refuses writes, one source goes, and the download
    # folder already holds an unrelated file under the first output name.
    downloads = home.downloads
    downloads.mkdir(parents=True, exist_ok=True)
    unrelated = downloads / "Pièce n°001.pdf"
    unrelated.write_bytes(b"%PDF-1.4 un autre document\n%%EOF\n")
    left_as_it_was = REFUSING_DESTINATIONS[refusal](dest, request)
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
    assert left_as_it_was(), "the destination is left as it was"
    for path, content in originals.items():
        if path.exists():
            assert path.read_bytes() == content
