"""The stamp on paper, in the real program: first pages whose producers leave their graphics
state changed, a form field where the stamp goes, PDF/A files, odd metadata and headers, a
mail gateway's notice after the end marker and a tagged page, dropped together and stamped in
one batch; each copy rendered by poppler and read back with qpdf."""

import base64
import json
import pathlib
import re
import subprocess
import sys

from test_batch_report import notes
from test_stamping import banner, choose_destination, drop_files, rows, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import odd_pdfs  # noqa: E402
from pdf_tools import is_stamp_red, qpdf_check, render  # noqa: E402

# The stamp's place and size as the page view shows them: centred at 0.78 / 0.08 of the page
# from its top left, a ring 0.88 of 38 mm (108 pt) across. Rendered at 72 dpi: 1 px = 1 pt.
CENTRE = (0.78 * odd_pdfs.WIDTH, 0.08 * odd_pdfs.HEIGHT)
RING = 0.88 * 108
STAMPED = ["plain", "open_q", "extra_q", "pdfa1", "pdfa2", "pdfa2_cmyk", "no_creation_date", "pdf20", "trailing",
           "tagged"]
COVERED = "form_field"


class Copy:
    """A PDF's objects as qpdf reads them (streams decoded), and its first bytes."""

    def __init__(self, path: pathlib.Path):
        done = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=inline", str(path)],
                              capture_output=True, text=True)
        # 3: read with warnings, as qpdf reads a source with a notice after its end marker.
        assert done.returncode in (0, 3), done.stderr
        self.objects = json.loads(done.stdout)["qpdf"][1]
        self.trailer = self.objects["trailer"]["value"]
        self.head = path.read_bytes()[:9]

    def value(self, ref):
        return self.objects[f"obj:{ref}"].get("value") if isinstance(ref, str) and ref.endswith(" R") else ref

    def stream(self, ref):
        return self.objects[f"obj:{ref}"]["stream"]

    def data(self, ref) -> bytes:
        return base64.b64decode(self.stream(ref).get("data", ""))

    def catalog(self) -> dict:
        return self.value(self.trailer["/Root"])

    def info(self) -> dict | None:
        return self.value(self.trailer["/Info"]) if "/Info" in self.trailer else None

    def xmp(self) -> bytes | None:
        ref = self.catalog().get("/Metadata")
        return self.data(ref) if ref else None

    def first_page(self) -> dict:
        return self.value(self.value(self.catalog()["/Pages"])["/Kids"][0])

    def page_content(self) -> bytes:
        contents = self.first_page()["/Contents"]
        return b"\n".join(self.data(ref) for ref in (contents if isinstance(contents, list) else [contents]))

    def streams(self):
        return [o["stream"]["dict"] for o in self.objects.values() if "stream" in o]


def unmatched(a: set, b: set) -> int:
    """Pixels of either set with none of the other at or beside them: an edge that renders a
    pixel over, or colours converted to another device space, move nothing else."""
    near = lambda p, other: any((p[0] + dx, p[1] + dy) in other for dx in (-1, 0, 1) for dy in (-1, 0, 1))
    return sum(not near(p, b) for p in a) + sum(not near(p, a) for p in b)


def red_mask(raster, box):
    return {(x - box["x0"], y - box["y0"]) for y in range(box["y0"], box["y1"] + 1)
            for x in range(box["x0"], box["x1"] + 1) if is_stamp_red(*raster.at(x, y))}


# What each copy must also keep, beside the stamp's look and a clean structure.
def keeps_the_classic_file_structure(copy, source, out):
    assert not [d for d in copy.streams() if d.get("/Type") in ("/ObjStm", "/XRef")], "object or xref streams"
    assert b"\nxref\n" in out.read_bytes()
    assert not [d for d in copy.streams() if "/SMask" in d], "a soft mask"
    assert len([d for d in stamp_images(copy) if d.get("/Mask")]) == 2, stamp_images(copy)


def stamp_images(copy):
    """The frame's and the number's colour images, each with the mask that cuts it out."""
    return [d for d in copy.streams() if d.get("/Subtype") == "/Image" and ("/SMask" in d or "/Mask" in d)]


def keeps_to_the_output_intent(copy, source, out):
    assert [d["/ColorSpace"] for d in stamp_images(copy)] == ["/DeviceCMYK"] * 2


def invents_no_creation_date(copy, source, out):
    assert "/CreationDate" not in copy.info()


def keeps_version_2(copy, source, out):
    assert copy.head.startswith(b"%PDF-2.0"), copy.head


def marks_the_stamp_as_an_artifact(copy, source, out):
    content = copy.page_content()
    own = source.page_content()
    assert own in content
    stamp = content[content.index(own) + len(own):]
    # After the page's own content is closed: the stamp's images, inside one artifact.
    found = re.fullmatch(rb"\s*(?:EMC|Q|\s)*/Artifact\s+BMC\b(.*)\bEMC\s*", stamp, re.S)
    assert found, stamp
    assert found.group(1).count(b" Do") == 2, found.group(1)


EXTRA = {"pdfa1": keeps_the_classic_file_structure, "pdfa2_cmyk": keeps_to_the_output_intent,
         "no_creation_date": invents_no_creation_date,
         "pdf20": keeps_version_2, "tagged": marks_the_stamp_as_an_artifact}


def test_odd_first_pages_and_metadata_come_out_as_the_screen_showed(driver, tmp_path):
    sources = odd_pdfs.make_all(tmp_path / "reçu")
    dest = tmp_path / "Pièces"
    dest.mkdir()
    driver.execute_script("""
        const set = (id, v, type) => { const e = document.getElementById(id); e.value = v;
                                       e.dispatchEvent(new Event(type, {bubbles: true})); };
        set('stamp-color-hex', '#c81e1e', 'input');
        set('text-top', 'TRIBUNAL JUDICIAIRE DE PARIS', 'input');
        set('text-bottom', '', 'input');
        set('pattern-select', '{nom}', 'change');""")
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         .endswith("Pièces"), "the folder label")

    order = [*STAMPED, COVERED]
    drop_files([sources[name] for name in order])
    # The file with a notice after its end marker is listed like the others.
    wait(lambda: [name for _, name in rows(driver)] == [f"{name}.pdf" for name in order],
         f"every file listed (banner {banner(driver)!r})")
    driver.find_element("id", "btn-stamp").click()
    wait(lambda: banner(driver), "the end-of-run report", timeout=90)

    # The field would hide the stamp on paper: that file is not stamped, and the user is told why.
    reason = "un champ ou une annotation couvre l'emplacement du tampon"
    assert banner(driver) == "\n".join([
        f"{len(STAMPED)} fichiers tamponnés dans le dossier de destination.",
        "1 fichier non tamponné :", f"{COVERED}.pdf : {reason}"])
    assert notes(driver) == [None] * len(STAMPED) + [f"Non tamponné : {reason}"]
    assert sorted(p.name for p in dest.iterdir()) == sorted(f"{name}.pdf" for name in STAMPED)

    reference = None
    failures = []
    for name in STAMPED:
        out = dest / f"{name}.pdf"
        try:
            qpdf_check(out)
            page = render(out, 1, dpi=72)
            box = page.where(is_stamp_red)
            assert box["n"] > 500, box
            centre = ((box["x0"] + box["x1"] + 1) / 2, (box["y0"] + box["y1"] + 1) / 2)
            size = (box["x1"] - box["x0"] + 1, box["y1"] - box["y0"] + 1)
            assert abs(centre[0] - CENTRE[0]) <= 2 and abs(centre[1] - CENTRE[1]) <= 2, (centre, CENTRE)
            assert abs(size[0] - RING) <= 2 and abs(size[1] - RING) <= 2, (size, RING)
            # Upright: the curved upper text and the mention make the upper half the heavier;
            # and that half is, pixel for pixel, the plain page's (the numbers differ below).
            mask = red_mask(page, box)
            upper = {(x, y) for x, y in mask if y < size[1] / 2}
            assert len(upper) > 1.2 * (len(mask) - len(upper)), (len(upper), len(mask) - len(upper))
            if reference is None:
                reference = upper
            assert unmatched(upper, reference) < 0.03 * len(reference), unmatched(upper, reference)

            copy, source = Copy(out), Copy(sources[name])
            # Info and XMP as the source had them, so they still agree.
            assert copy.info() == source.info()
            assert copy.xmp() == source.xmp()
            assert copy.head[:8] >= source.head[:8], (copy.head, source.head)
            if name in EXTRA:
                EXTRA[name](copy, source, out)
            else:
                assert b"/Artifact" not in copy.page_content()
        except AssertionError as failure:
            failures.append(f"{name}: {failure}")
    assert not failures, "\n".join(failures)
