"""The batch benchmark's documents: real manuals from Debian's documentation packages, the
real-size documents the end-to-end tests make, and a scan made from a real manual.

Producers, so the batch meets the writers exhibits come from: pdfTeX (LaTeX and Texinfo),
xdvipdfmx through DBLaTeX (DocBook, rasterised into the scan), Apache FOP (DocBook),
ReportLab, Prawn, Ghostscript (LilyPond's manuals, the tests' documents), poppler's
pdfunite and qpdf (a file joined, an excerpt split out, object streams).

Sets:
- ``small``: 8 files of 0.05 to 0.3 MB;
- ``large``: those 8 and 6 large ones, up to a 950-page manual of 29 MB and two scans;
- ``many``: R's reference manual, 2,415 pages, alone.

``build(folder)`` copies or makes them into a folder and answers the sets as lists of
paths. The packages named below are installed by ``tools/dev.sh bench`` (its
``bench_packages``).
"""

import gzip
import pathlib
import shutil
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

import real_pdfs  # noqa: E402

DOC = pathlib.Path("/usr/share/doc")
R_MANUALS = pathlib.Path("/usr/share/R/doc/manual")

# Name in the corpus: (package, installed file; a .gz is unpacked).
INSTALLED = {
    "octave-refcard.pdf": ("octave-doc", DOC / "octave/refcard-a4.pdf"),
    "amc-sample.pdf": ("auto-multiple-choice-doc-pdf", DOC / "auto-multiple-choice/latex/sample-amc.pdf"),
    "camlidl-manual.pdf": ("camlidl-doc", DOC / "camlidl/camlidl-1.04.doc.pdf"),
    "fhs-3.0.pdf": ("debian-policy", DOC / "debian-policy/fhs/fhs-3.0.pdf.gz"),
    "reportlab-userguide.pdf": ("python-reportlab-doc", DOC / "python-reportlab-doc/reportlab-userguide.pdf"),
    "prawn-manual.pdf": ("ruby-prawn-doc", DOC / "ruby-prawn/manual.pdf.gz"),
    "octave-manual.pdf": ("octave-doc", DOC / "octave/octave.pdf"),
    "lilypond-notation.fr.pdf": ("lilypond-doc-pdf-fr", DOC / "lilypond/html/Documentation/notation.fr.pdf"),
    "R-fullrefman.pdf": ("r-doc-pdf", R_MANUALS / "fullrefman.pdf"),
}
R_DATA = ("r-doc-pdf", R_MANUALS / "R-data.pdf")
SCAN_SOURCE = ("auto-multiple-choice-doc-pdf", DOC / "auto-multiple-choice/auto-multiple-choice.fr.pdf")
# From the tests' documents: a printout with object streams, a poppler join with a turned
# page, a gs file rewritten by qpdf; the noise scan of 19 MB.
FROM_TESTS = {"printout.pdf": "printout", "merged.pdf": "merged", "courrier-256k.pdf": "below_256k",
              "scan-noise.pdf": "scan"}

# How each came to be, for the report.
ORIGIN = {
    "R-data-excerpt.pdf": "r-doc-pdf R-data.pdf (pdfTeX), pages 1-2 split out by qpdf",
    "printout.pdf": "tests' printout: gs, then qpdf object streams",
    "merged.pdf": "tests' join of pages by poppler's pdfunite, one turned",
    "octave-refcard.pdf": "octave-doc refcard-a4.pdf: pdfTeX",
    "amc-sample.pdf": "auto-multiple-choice-doc-pdf sample-amc.pdf: LaTeX, pdfTeX",
    "camlidl-manual.pdf": "camlidl-doc: pdfTeX 0.13d, PDF 1.2",
    "fhs-3.0.pdf": "debian-policy fhs-3.0.pdf: DocBook, Apache FOP",
    "courrier-256k.pdf": "tests' below-256k.pdf: gs, rewritten by qpdf",
    "reportlab-userguide.pdf": "python-reportlab-doc: ReportLab",
    "prawn-manual.pdf": "ruby-prawn-doc manual.pdf: Prawn",
    "octave-manual.pdf": "octave-doc octave.pdf: Texinfo, pdfTeX",
    "scan-20p.pdf": "scan: 20 pages of auto-multiple-choice.fr.pdf (DocBook, xdvipdfmx) "
                    "as 300 dpi grey JPEG pictures, gs pdfimage8",
    "scan-noise.pdf": "tests' scan.pdf: 300 dpi noise pictures, Flate and JPEG, gs",
    "lilypond-notation.fr.pdf": "lilypond-doc-pdf-fr notation.fr.pdf: TeX, Ghostscript",
    "R-fullrefman.pdf": "r-doc-pdf fullrefman.pdf: LaTeX, pdfTeX",
}

SMALL = ("R-data-excerpt.pdf", "printout.pdf", "merged.pdf", "octave-refcard.pdf", "amc-sample.pdf",
         "camlidl-manual.pdf", "fhs-3.0.pdf", "courrier-256k.pdf")
LARGE = SMALL + ("reportlab-userguide.pdf", "prawn-manual.pdf", "octave-manual.pdf", "scan-20p.pdf",
                 "scan-noise.pdf", "lilypond-notation.fr.pdf")
MANY = ("R-fullrefman.pdf",)


def installed(package: str, path: pathlib.Path) -> pathlib.Path:
    if not path.is_file():
        raise SystemExit(f"{path} is missing: install {package} (bash tools/dev.sh bench does)")
    return path


def make_scan(source: pathlib.Path, out: pathlib.Path, pages: int = 20) -> None:
    """Image-only pages as a scanner writes them: 300 dpi greyscale, JPEG-compressed, one
    picture a page, no text."""
    subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfimage8", "-r300",
                    "-sCompression=JPEG", "-dJPEGQ=80", "-dFirstPage=1", f"-dLastPage={pages}",
                    f"-sOutputFile={out}", str(source)], check=True, capture_output=True)


def make_all(folder: pathlib.Path) -> None:
    for name, (package, path) in INSTALLED.items():
        path = installed(package, path)
        if path.suffix == ".gz":
            with gzip.open(path) as src, open(folder / name, "wb") as dst:
                shutil.copyfileobj(src, dst)
        else:
            shutil.copyfile(path, folder / name)
    # An excerpt split out by another program, as a lawyer sends a page or two of a report.
    subprocess.run(["qpdf", "--empty", "--pages", str(installed(*R_DATA)), "1-2", "--",
                    str(folder / "R-data-excerpt.pdf")], check=True)
    make_scan(installed(*SCAN_SOURCE), folder / "scan-20p.pdf")
    docs = real_pdfs.documents()
    for name, key in FROM_TESTS.items():
        shutil.copyfile(docs[key], folder / name)


def build(folder: pathlib.Path) -> dict[str, list[pathlib.Path]]:
    """Makes the documents into `folder` (a few seconds: the tests' documents are made once
    per machine by real_pdfs); answers the three sets."""
    folder.mkdir(parents=True, exist_ok=True)
    make_all(folder)
    return {"small": [folder / n for n in SMALL], "large": [folder / n for n in LARGE],
            "many": [folder / n for n in MANY]}
