"""Small PDFs made at test time, each written as one kind of producer writes its first page or
its metadata, so that the stamped copy can be checked against each habit:

- ``plain``: an A4 page with a grey square, nothing odd; the others are measured against it.
- ``open_q``: the content flips the y axis, then opens a ``q`` it never closes (Flate-compressed).
- ``extra_q``: the content restores once more than it saved, then halves the scale.
- ``form_field``: a filled text field with a yellow background where the stamp goes.
- ``pdfa1`` / ``pdfa2``: claim PDF/A-1b and PDF/A-2b in their XMP, whose producer and dates
  agree with the Info dictionary; ``pdfa2_cmyk`` the same with a CMYK output intent.
- ``no_creation_date``: an Info dictionary without /CreationDate.
- ``pdf20``: a ``%PDF-2.0`` file.
- ``trailing``: 2 KB of a mail gateway's notice after ``%%EOF``.
- ``tagged``: a tagged page (/MarkInfo, a structure tree, its content marked with an MCID).

Each page draws only in its lower-left part: on a rendering, whatever lies at the top right is
the stamp. ``make_all(folder)`` writes them and answers {name: path}.
"""

import pathlib
import zlib

WIDTH, HEIGHT = 595, 842
GREY_SQUARE = b"0.6 g 60 60 200 200 re f\n"
XMP_TEMPLATE = """<?xpacket begin="\ufeff" id="W5M0MpCehiHzreSzNTczkc9d"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/">
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
<rdf:Description rdf:about="" xmlns:pdf="http://ns.adobe.com/pdf/1.3/"
 xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmlns:pdfaid="http://www.aiim.org/pdfa/ns/id/"
 pdf:Producer="Étude Scan 4.2" xmp:CreateDate="2024-03-05T09:30:00Z"
 xmp:ModifyDate="2024-03-05T09:30:00Z" xmp:MetadataDate="2024-03-05T09:30:00Z"
 pdfaid:part="{part}" pdfaid:conformance="B"/>
</rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>"""
PDFA_INFO = b"<< /Producer (\xc9tude Scan 4.2) /CreationDate (D:20240305093000Z) /ModDate (D:20240305093000Z) >>"
DISCLAIMER = ("\r\n--\r\nCe message et toutes les pièces jointes sont confidentiels et établis à l'intention"
              " exclusive de leurs destinataires. Toute utilisation non conforme est interdite.\r\n")


def stream(data: bytes, extra: bytes = b"", deflate: bool = False) -> bytes:
    if deflate:
        data = zlib.compress(data)
        extra += b" /Filter /FlateDecode"
    return b"<< /Length %d%s >>\nstream\n%s\nendstream" % (len(data), extra, data)


def write_pdf(path: pathlib.Path, objects: list[bytes], *, info: int | None = None,
              version: str = "1.7", tail: bytes = b"") -> None:
    """Object k (from 1) is objects[k - 1]; object 1 is the catalog."""
    out = bytearray(b"%PDF-" + version.encode() + b"\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n%s\nendobj\n" % (number, body)
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % offset for offset in offsets)
    trailer = b"/Size %d /Root 1 0 R /ID [<0123456789abcdef0123456789abcdef> <0123456789abcdef0123456789abcdef>]" % (
        len(objects) + 1)
    if info:
        trailer += b" /Info %d 0 R" % info
    out += b"trailer\n<< %s >>\nstartxref\n%d\n%%%%EOF\n" % (trailer, xref) + tail
    path.write_bytes(bytes(out))


def one_page(path: pathlib.Path, content: bytes, *, catalog: bytes = b"", page: bytes = b"",
             more: list[bytes] = (), deflate: bool = False, **kw) -> None:
    """Catalog 1, pages 2, page 3, its content 4, then `more` from 5 on."""
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R %s >>" % catalog,
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << >> /Contents 4 0 R %s >>"
        % (WIDTH, HEIGHT, page),
        stream(content, deflate=deflate),
        *more,
    ]
    write_pdf(path, objects, **kw)


def pdfa(path: pathlib.Path, part: int, version: str, cmyk: bool = False) -> None:
    xmp = XMP_TEMPLATE.replace("{part}", str(part)).encode()
    catalog, more = b"/Metadata 5 0 R", [stream(xmp, b" /Type /Metadata /Subtype /XML"), PDFA_INFO]
    if cmyk:
        # A printer's intent: only its profile's component count matters here, not its data.
        catalog += b" /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFA1 /OutputConditionIdentifier (FOGRA39)" \
                   b" /DestOutputProfile 7 0 R >>]"
        more.append(stream(b"\0" * 128, b" /N 4"))
    one_page(path, GREY_SQUARE, catalog=catalog, more=more, info=6, version=version)


def make_all(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = {}

    def at(name):
        paths[name] = folder / f"{name}.pdf"
        return paths[name]

    one_page(at("plain"), GREY_SQUARE)
    # Drawn in the flipped space: the square lands at the page's top left, away from the stamp.
    one_page(at("open_q"), b"1 0 0 -1 0 %d cm q\n" % HEIGHT + GREY_SQUARE, deflate=True)
    one_page(at("extra_q"), b"q 0 g Q Q 0.5 0 0 0.5 0 0 cm 0.6 g 120 120 400 400 re f\n")
    field_ap = stream(b"1 1 0 rg 0 0 160 80 re f\n", b" /Type /XObject /Subtype /Form /BBox [0 0 160 80]")
    one_page(at("form_field"), GREY_SQUARE, catalog=b"/AcroForm << /Fields [5 0 R] >>", page=b"/Annots [5 0 R]",
             more=[b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Reference) /V () /F 4 /Rect [400 720 560 800]"
                   b" /MK << /BG [1 1 0] >> /DA (/Helv 0 Tf 0 g) /P 3 0 R /AP << /N 6 0 R >> >>", field_ap])
    pdfa(at("pdfa1"), 1, "1.4")
    pdfa(at("pdfa2"), 2, "1.7")
    pdfa(at("pdfa2_cmyk"), 2, "1.7", cmyk=True)
    one_page(at("no_creation_date"), GREY_SQUARE, more=[b"<< /Producer (Scanner 3000) /Title (Relev\xe9) >>"],
             info=5)
    one_page(at("pdf20"), GREY_SQUARE, version="2.0")
    disclaimer = DISCLAIMER.encode()
    one_page(at("trailing"), GREY_SQUARE, tail=disclaimer * (2048 // len(disclaimer) + 1))
    one_page(at("tagged"), b"/P << /MCID 0 >> BDC\n" + GREY_SQUARE + b"EMC\n",
             catalog=b"/MarkInfo << /Marked true >> /StructTreeRoot 5 0 R", page=b"/StructParents 0",
             more=[b"<< /Type /StructTreeRoot /K [6 0 R] /ParentTree << /Nums [0 [6 0 R]] >> >>",
                   b"<< /Type /StructElem /S /P /P 5 0 R /Pg 3 0 R /K 0 >>"])
    return paths


if __name__ == "__main__":
    import sys

    for name, path in make_all(pathlib.Path(sys.argv[1])).items():
        print(name, path)
