"""Real-size PDFs made at test time with the machine's own tools, as lawyers' exhibits come:
long word-processor exports, scans, browser printouts, files joined by another program, and
the locked and broken files that turn up beside them.

How each is made (the PostScript is written here and run through Ghostscript's pdfwrite):

- ``text``: 400 A4 pages of generated prose; gs at PDF 1.4, so a classic cross-reference
  table and no object streams; about 0.8 MB. gs gives each stream an indirect ``/Length``
  and no line end before ``endstream``, so the data of a few content streams ends in a CR
  or LF byte right before the keyword; the recipe makes sure at least one does (a reader
  that finds the end by the keyword rather than the length takes that byte for a line end).
- ``scan``: 3 A4 pages, each one 300 dpi greyscale image of paper-like noise (it compresses
  badly) under the page's marks; gs keeps the images at full resolution, Flate-compressed,
  the last page's JPEG-compressed as many scanners write it; about 19 MB.
- ``printout``: 60 US Letter pages with a browser's header and footer, a gradient banner and
  grey rows; gs, then ``qpdf --object-streams=generate``: object streams and a
  cross-reference stream.
- ``merged``: 22 pages split out of ``text`` and ``printout`` by ``pdfseparate`` (A4 first,
  Letter pages and one turned by ``/Rotate 90`` after it), joined by ``pdfunite``: poppler's
  writer, whose trailer ``/Size`` qpdf warns about as it does for every pdfunite file.
- ``below_256k`` / ``above_256k``: two A4 pages of text and a noise image whose size is tuned
  until the file is 262,000 and 262,300 bytes give or take 64, either side of 256 KiB
  (262,144 bytes), the size above which the host hands file bytes over another way; gs,
  then rewritten by qpdf (direct stream lengths, a line end before each ``endstream``).
- ``user_password``: ``printout`` through ``qpdf --encrypt user owner 256 --``.
- ``owner_password``: the same with an empty user password: it opens without one but is
  encrypted.
- ``truncated``: ``text`` cut to half its bytes.
- ``empty``: 0 bytes.
- ``not_a_pdf``: a text file named ``.pdf``.

Every page of the good documents carries a large "Page k" heading and a black bar whose place
and height depend on k, so renderings of neighbouring pages differ. No page holds red: on a
rendering, red is the stamp.

``make_all(folder)`` makes them into the caller's folder. ``documents()`` makes them once into
a folder under the system's temp dir keyed by ``RECIPE_VERSION`` (raise it when a recipe
changes) and hands that folder's files to every later call and run.
"""

import concurrent.futures
import os
import pathlib
import random
import re
import shutil
import subprocess
import tempfile

RECIPE_VERSION = "2"

A4 = (595.28, 841.89)
LETTER = (612, 792)
THRESHOLD = 256 * 1024

NAMES = {
    "text": "text.pdf", "scan": "scan.pdf", "printout": "printout.pdf", "merged": "merged.pdf",
    "below_256k": "below-256k.pdf", "above_256k": "above-256k.pdf",
    "user_password": "user-password.pdf", "owner_password": "owner-password.pdf",
    "truncated": "truncated.pdf", "empty": "empty.pdf", "not_a_pdf": "not-a-pdf.pdf",
}
GOOD = ("text", "scan", "printout", "merged", "below_256k", "above_256k")
BAD = ("user_password", "owner_password", "truncated", "empty", "not_a_pdf")

# Images go out as drawn: no downsampling, Flate rather than gs's choice of JPEG.
IMAGES_AS_DRAWN = ("-dAutoFilterGrayImages=false", "-dGrayImageFilter=/FlateEncode",
                   "-dDownsampleGrayImages=false")

WORDS = ("le la les du des un une et en au aux par pour sur dans avec sans sous contrat "
         "bail preneur bailleur article clause partie parties loyer charges indemnite "
         "delai notification lettre recommandee avenant resiliation expertise rapport "
         "tribunal audience conclusions piece annexe societe gerant associe facture "
         "paiement echeance mise demeure dommages interets jurisprudence code civil "
         "commercial procedure appel jugement ordonnance refere constat commissaire").split()


def ps_string(text: str) -> str:
    return "(" + text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def ps_prologue(size: tuple[float, float]) -> str:
    return (f"%!PS\n<< /PageSize [{size[0]} {size[1]}] >> setpagedevice\n"
            "/body /Helvetica findfont 10 scalefont def\n"
            "/head /Helvetica-Bold findfont 30 scalefont def\n"
            "/small /Helvetica findfont 8 scalefont def\n")


def page_marks(k: int, size: tuple[float, float]) -> str:
    """A heading, a bar and a folio that tell page k from its neighbours on a coarse
    rendering."""
    w, h = size
    x = 60 + (k % 8) * 60
    bar = 40 + (k // 8) % 10 * 12
    return (f"0 setgray head setfont 72 {h - 110:.2f} moveto {ps_string(f'Page {k}')} show\n"
            f"{x} {h - 100 - bar:.2f} 30 {bar} rectfill\n"
            f"small setfont {w / 2 - 20:.2f} 30 moveto {ps_string(f'- {k} -')} show\n")


def prose(rng: random.Random, lines: int, width: int = 95) -> list[str]:
    out = []
    for _ in range(lines):
        words = [rng.choice(WORDS) for _ in range(rng.randint(11, 15))]
        out.append((" ".join(words).capitalize() + ".")[:width])
    return out


def text_lines(lines: list[str], top: float, step: float) -> str:
    return "0 setgray body setfont\n" + "".join(f"72 {top - step * i:.2f} moveto {ps_string(line)} show\n"
                                      for i, line in enumerate(lines))


def gs_pdf(ps_text: str, out: pathlib.Path, *options: str) -> pathlib.Path:
    """Runs PostScript through pdfwrite; it may read files of out's folder only."""
    ps = out.with_name(out.name + ".ps")
    ps.write_text(ps_text)
    try:
        subprocess.run(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                        f"--permit-file-read={out.parent}/", "-sDEVICE=pdfwrite", *options,
                        f"-sOutputFile={out}", str(ps)], check=True, capture_output=True)
    finally:
        ps.unlink()
    return out


def gray_image(data: str, width: int, height: int) -> str:
    """A greyscale image filling the unit square, its rows read from `data`."""
    return ("gsave /DeviceGray setcolorspace\n"
            f"<< /ImageType 1 /Width {width} /Height {height} /BitsPerComponent 8 "
            f"/Decode [0 1] /ImageMatrix [{width} 0 0 -{height} 0 {height}] "
            f"/DataSource {data} >> image grestore\n")


def streams_ending_in_line_end(path: pathlib.Path) -> list[int]:
    """Objects whose stream has an indirect /Length and whose data, by that length, ends in
    a CR or LF byte followed at once by "endstream"."""
    data = path.read_bytes()
    found = []
    head = re.compile(rb"(\d+) 0 obj\s*<<((?:(?!stream).)*?)>>\s*stream\r?\n", re.S)
    for m in head.finditer(data):
        ref = re.search(rb"/Length (\d+) 0 R", m.group(2))
        value = ref and re.search(rb"(?<!\d)" + ref.group(1) + rb" 0 obj\s*(\d+)\s*endobj", data)
        if not value:
            continue
        end = m.end() + int(value.group(1))
        if data[end - 1:end] in (b"\r", b"\n") and data.startswith(b"endstream", end):
            found.append(int(m.group(1)))
    return found


def make_text(folder: pathlib.Path, pages: int = 400) -> pathlib.Path:
    rng = random.Random(pages)
    ps = [ps_prologue(A4)]
    for k in range(1, pages + 1):
        ps += [page_marks(k, A4), text_lines(prose(rng, 56), A4[1] - 190, 11), "showpage\n"]
    out = gs_pdf("".join(ps), folder / NAMES["text"], "-dCompatibilityLevel=1.4")
    assert streams_ending_in_line_end(out), "no stream of the text document ends in a line-end byte"
    return out


def make_scan(folder: pathlib.Path, pages: int = 3, name: str = NAMES["scan"]) -> pathlib.Path:
    """A4 pages at 300 dpi, about 6.5 MB each; `pages` sets the size."""
    width, height = 2480, 3508
    raw = folder / f"{name}.raw"
    # Paper-like grey: light values with six random bits each, which Flate cannot squeeze.
    light = bytes(255 - (b & 63) for b in range(256))
    raw.write_bytes(random.Random(pages).randbytes(width * height * pages).translate(light))
    ps = [ps_prologue(A4), f"/data {ps_string(str(raw))} (r) file def\n"]
    for k in range(1, pages + 1):
        if k == pages > 1:
            ps.append("<< /GrayImageFilter /DCTEncode /GrayImageDict << /QFactor 0.15 /Blend 1 "
                      "/HSamples [1 1 1 1] /VSamples [1 1 1 1] >> >> setdistillerparams\n")
        ps += [f"gsave {A4[0]} {A4[1]} scale\n", gray_image("data", width, height), "grestore\n",
               page_marks(k, A4), "showpage\n"]
    try:
        return gs_pdf("".join(ps), folder / name, "-dCompatibilityLevel=1.5", *IMAGES_AS_DRAWN)
    finally:
        raw.unlink()


def make_printout(folder: pathlib.Path, pages: int = 60) -> pathlib.Path:
    rng = random.Random(pages)
    w, h = LETTER
    ps = [ps_prologue(LETTER)]
    for k in range(1, pages + 1):
        ps.append(
            f"small setfont 0.3 setgray 36 {h - 24} moveto (12/03/2026 14:07) show\n"
            f"{w / 2 - 60} {h - 24} moveto (Espace client - Releve) show\n"
            f"36 18 moveto (https://client.example.fr/releves/2026/03?page={k}) show\n"
            f"{w - 70} 18 moveto ({k}/{pages}) show\n"
            f"gsave << /ShadingType 2 /ColorSpace /DeviceGray /Coords [36 0 {w - 36} 0] "
            f"/Function << /FunctionType 2 /Domain [0 1] /C0 [0.55] /C1 [0.95] /N 1 >> >> "
            f"36 {h - 80} {w - 72} 40 rectclip shfill grestore\n")
        ps.append(page_marks(k, LETTER))
        ps += [f"0.88 setgray 66 {h - 204 - 96 * i} {w - 132} 14 rectfill\n" for i in range(5)]
        ps += [text_lines(prose(rng, 30), h - 200, 16), "showpage\n"]
    flat = gs_pdf("".join(ps), folder / "printout-flat.pdf", "-dCompatibilityLevel=1.7")
    out = folder / NAMES["printout"]
    subprocess.run(["qpdf", "--object-streams=generate", "--compress-streams=y", str(flat), str(out)],
                   check=True)
    flat.unlink()
    return out


def make_merged(folder: pathlib.Path, text: pathlib.Path, printout: pathlib.Path) -> pathlib.Path:
    parts = folder / "merged-parts"
    parts.mkdir()
    for source, stem, last in ((text, "t", 12), (printout, "p", 10)):
        subprocess.run(["pdfseparate", "-l", str(last), str(source), str(parts / f"{stem}-%03d.pdf")],
                       check=True)
    turned = parts / "p-turned.pdf"
    subprocess.run(["qpdf", "--rotate=+90:1", str(parts / "p-005.pdf"), str(turned)], check=True)
    order = ([parts / f"t-{i:03d}.pdf" for i in range(1, 7)]
             + [parts / f"p-{i:03d}.pdf" for i in range(1, 5)] + [turned]
             + [parts / f"t-{i:03d}.pdf" for i in range(7, 13)]
             + [parts / f"p-{i:03d}.pdf" for i in range(6, 11)])
    out = folder / NAMES["merged"]
    subprocess.run(["pdfunite", *map(str, order), str(out)], check=True)
    shutil.rmtree(parts)
    return out


def make_sized(folder: pathlib.Path, key: str, target: int) -> pathlib.Path:
    """Two pages of text over a noise image whose size is tuned until the file is `target`
    bytes give or take one image row: Flate leaves noise at its size, so each try corrects
    the last one's miss almost exactly. qpdf rewrites gs's file with direct stream lengths,
    so the pair differs from `text` in its size only."""
    out = folder / NAMES[key]
    raw, drawn = folder / f"{out.name}.raw", folder / f"{out.name}.gs.pdf"
    width, image_bytes = 64, target - 40_000
    body = text_lines(prose(random.Random(target), 40), A4[1] - 190, 11)
    try:
        for _ in range(8):
            height = image_bytes // width
            raw.write_bytes(random.Random(target).randbytes(width * height))
            ps = (ps_prologue(A4) + f"/data {ps_string(str(raw))} (r) file def\n"
                  + "gsave 72 72 translate 300 300 scale\n" + gray_image("data", width, height)
                  + "grestore\n" + "".join(page_marks(k, A4) + body + "showpage\n" for k in (1, 2)))
            gs_pdf(ps, drawn, "-dCompatibilityLevel=1.4", *IMAGES_AS_DRAWN)
            subprocess.run(["qpdf", str(drawn), str(out)], check=True)
            miss = target - out.stat().st_size
            if abs(miss) < width:
                return out
            image_bytes += miss
    finally:
        raw.unlink(missing_ok=True)
        drawn.unlink(missing_ok=True)
    raise AssertionError(f"{out.name}: could not reach {target} bytes, got {out.stat().st_size}")


def make_bad(folder: pathlib.Path, text: pathlib.Path, printout: pathlib.Path) -> dict:
    bad = {key: folder / NAMES[key] for key in BAD}
    for key, user in (("user_password", "user"), ("owner_password", "")):
        subprocess.run(["qpdf", "--encrypt", user, "owner", "256", "--", str(printout), str(bad[key])],
                       check=True)
    whole = text.read_bytes()
    bad["truncated"].write_bytes(whole[:len(whole) // 2])
    bad["empty"].write_bytes(b"")
    bad["not_a_pdf"].write_text("Ceci est une note, pas un PDF.\n" * 40)
    return bad


def make_all(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """Makes every document into `folder`; answers their paths by key (NAMES)."""
    folder.mkdir(parents=True, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor() as pool:
        jobs = {"text": pool.submit(make_text, folder), "scan": pool.submit(make_scan, folder),
                "printout": pool.submit(make_printout, folder),
                "below_256k": pool.submit(make_sized, folder, "below_256k", THRESHOLD - 144),
                "above_256k": pool.submit(make_sized, folder, "above_256k", THRESHOLD + 156)}
        docs = {key: job.result() for key, job in jobs.items()}
    docs["merged"] = make_merged(folder, docs["text"], docs["printout"])
    docs.update(make_bad(folder, docs["text"], docs["printout"]))
    return docs


_made: dict[str, pathlib.Path] = {}


def documents() -> dict[str, pathlib.Path]:
    """make_all's documents, made once per recipe version. The folder takes its final name
    only when complete, so runs side by side share it safely; treat its files as read-only."""
    if not _made:
        home = pathlib.Path(tempfile.gettempdir()) / f"velorin-real-pdfs-{RECIPE_VERSION}"
        if not home.is_dir():
            work = pathlib.Path(tempfile.mkdtemp(prefix=f"{home.name}.", dir=home.parent))
            make_all(work)
            try:
                os.rename(work, home)
            except OSError:  # another run got there first
                shutil.rmtree(work)
        _made.update({key: home / name for key, name in NAMES.items()})
    return _made
