"""The stamp the program drew, cut out of one of its stamped copies into a one-page PDF for
`qpdf --overlay`: the page size of that copy's first page, the resources its first page has
that the source's first page has not (the stamp picture, its mask), and the content streams
that draw with them. The picture is the program's own, byte for byte, so qpdf embeds the
same image the program does."""

import base64
import json
import pathlib
import re
import subprocess
import tempfile
import zlib

REF = re.compile(r"^(\d+) 0 R$")


def first_page_objects(pdf: pathlib.Path) -> tuple[dict, dict]:
    """The objects of a file holding the first page only, and that page's dictionary."""
    with tempfile.TemporaryDirectory() as tmp:
        page1 = pathlib.Path(tmp) / "page1.pdf"
        subprocess.run(["qpdf", "--empty", "--pages", str(pdf), "1", "--", str(page1)], check=True)
        out = subprocess.run(["qpdf", "--json=2", "--json-stream-data=inline", "--decode-level=none",
                              str(page1)], check=True, capture_output=True).stdout
    objects = json.loads(out)["qpdf"][1]
    page = next(o["value"] for o in objects.values()
                if isinstance(o.get("value"), dict) and o["value"].get("/Type") == "/Page")
    return objects, page


def resolve(objects: dict, value):
    m = isinstance(value, str) and REF.match(value)
    return objects[f"obj:{value}"].get("value", objects[f"obj:{value}"]) if m else value


def resources(objects: dict, page: dict) -> dict[str, dict]:
    res = resolve(objects, page.get("/Resources", {}))
    return {cat: resolve(objects, entries) for cat, entries in res.items()
            if isinstance(resolve(objects, entries), dict)}


def stream_text(stream: dict) -> bytes:
    data = base64.b64decode(stream["data"])
    filt = stream["dict"].get("/Filter")
    if filt in ("/FlateDecode", ["/FlateDecode"]):
        data = zlib.decompress(data)
    elif filt:
        raise SystemExit(f"cannot read a content stream filtered with {filt}")
    return data


def cut(stamped: pathlib.Path, source: pathlib.Path, out: pathlib.Path) -> dict:
    """Writes the overlay to `out`; answers the stamp's pictures as {name: (width, height,
    bytes in the file)}."""
    objects, page = first_page_objects(stamped)
    before = resources(*first_page_objects(source))
    added = {cat: {name: ref for name, ref in entries.items() if name not in before.get(cat, {})}
             for cat, entries in resources(objects, page).items()}
    added = {cat: entries for cat, entries in added.items() if entries}
    names = [name for entries in added.values() for name in entries]
    if not names:
        raise SystemExit(f"{stamped.name}: its first page has no resource its source's lacks")

    contents = page["/Contents"]
    contents = contents if isinstance(contents, list) else [contents]
    drawing = []
    for ref in contents:
        stream = objects[f"obj:{ref}"]["stream"]
        text = stream_text(stream)
        if any(re.search(re.escape(n.encode()) + rb"(?![^\s/\[\]()<>])", text) for n in names):
            drawing.append(stream)
    if not drawing or sum(len(stream_text(s)) for s in drawing) > 4096:
        raise SystemExit(f"{stamped.name}: the stamp's drawing is not a stream of its own")

    # Copy the added resources and all they reach under new numbers.
    numbers: dict[str, int] = {}
    copied: dict[str, dict] = {}

    def renumber(value):
        if isinstance(value, dict):
            return {k: renumber(v) for k, v in value.items()}
        if isinstance(value, list):
            return [renumber(v) for v in value]
        if isinstance(value, str) and REF.match(value):
            if value not in numbers:
                numbers[value] = 10 + len(numbers)
                obj = objects[f"obj:{value}"]
                copied[value] = None  # taken before recursing: cycles end here
                if "stream" in obj:
                    copied[value] = {"stream": {"dict": renumber(obj["stream"]["dict"]),
                                                "data": obj["stream"]["data"]}}
                else:
                    copied[value] = {"value": renumber(obj["value"])}
            return f"{numbers[value]} 0 R"
        return value

    new_resources = {cat: renumber(entries) for cat, entries in added.items()}
    new = {f"obj:{numbers[ref]} 0 R": obj for ref, obj in copied.items()}
    content_refs = []
    for k, stream in enumerate(drawing):
        content_refs.append(f"{4 + k} 0 R")
        new[f"obj:{4 + k} 0 R"] = {"stream": stream}
    box = resolve(objects, page.get("/MediaBox", [0, 0, 595.28, 841.89]))
    new.update({
        "obj:1 0 R": {"value": {"/Type": "/Catalog", "/Pages": "2 0 R"}},
        "obj:2 0 R": {"value": {"/Type": "/Pages", "/Kids": ["3 0 R"], "/Count": 1}},
        "obj:3 0 R": {"value": {"/Type": "/Page", "/Parent": "2 0 R", "/MediaBox": box,
                                "/Resources": new_resources, "/Contents": content_refs}},
        "trailer": {"value": {"/Root": "1 0 R", "/Size": 10 + len(numbers)}},
    })
    header = {"jsonversion": 2, "pdfversion": "1.7", "pushedinheritedpageresources": False,
              "calledgetallpages": False, "maxobjectid": 9 + len(numbers)}
    with tempfile.TemporaryDirectory() as tmp:
        spec = pathlib.Path(tmp) / "stamp.json"
        spec.write_text(json.dumps({"qpdf": [header, new]}))
        subprocess.run(["qpdf", "--json-input", str(spec), str(out)], check=True)
    pictures = {}
    for name, ref in added.get("/XObject", {}).items():
        d = objects[f"obj:{ref}"].get("stream", {}).get("dict", {})
        if d.get("/Subtype") == "/Image":
            size = len(base64.b64decode(objects[f"obj:{ref}"]["stream"]["data"]))
            mask = d.get("/SMask")
            if mask:
                size += len(base64.b64decode(objects[f"obj:{mask}"]["stream"]["data"]))
            pictures[name] = (d.get("/Width"), d.get("/Height"), size)
    return pictures
