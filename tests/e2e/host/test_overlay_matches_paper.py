"""The stamp the page view shows over the page is the stamp the copy gets: the same ring,
the same frame, lines that reach as far, and the same place once the page's margin has
moved it. The overlay's pixels, 1.5 a point, are read from its canvas in the real program
and set against the copy's first page as poppler renders it at 1.5 pixels a point too."""

import base64
import pathlib
import sys

import pytest

from test_real_documents import errors, move_stamp, prepare, wait_page
from test_stamping import drop_files, rows, set_next_number

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from pdf_tools import qpdf_check, render  # noqa: E402

PX_PER_PT = 1.5
DPI = 72 * PX_PER_PT
ONE_PT = PX_PER_PT
LONG_TOP = "Maître Hélène Dubois-Lefèvre"
LONG_BOTTOM = "Avocate au Barreau de Paris"


def mm(v: float) -> float:
    return v * 72 / 25.4


def one_page_pdf(width: float, height: float, user_unit: float | None = None) -> bytes:
    """A PDF of one blank page but a small grey square in its lower-left corner."""
    unit = f" /UserUnit {user_unit}" if user_unit else ""
    content = b"0.6 g 4 4 m 20 4 l 20 20 l 4 20 l h f\n"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {width:.3f} {height:.3f}]{unit}"
        " /Contents 4 0 R /Resources << >> >>".encode(),
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"endstream",
    ]
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def crossings(profile: dict[int, float]) -> list[float]:
    """Where a row or column of coverage crosses a half, in pixels from the left or top
    edge, found between pixel centres: ink edges to a fraction of a pixel."""
    out = []
    for x in range(min(profile) - 1, max(profile) + 1):
        a, b = profile.get(x, 0.0), profile.get(x + 1, 0.0)
        if (a >= 0.5) != (b >= 0.5):
            out.append(x + 0.5 + (a - 0.5) / (a - b))
    return out


def clusters(keys) -> list[list[int]]:
    """Runs of consecutive numbers."""
    out = []
    for k in sorted(keys):
        if out and k == out[-1][-1] + 1:
            out[-1].append(k)
        else:
            out.append([k])
    return out


class Ink:
    """How much of each pixel the stamp colour covers, in a picture over white, by page
    pixels; `strong` where it covers more than half of a pixel, `faint` where a fifth."""

    def __init__(self, width: int, height: int, rgb: bytes, left: int = 0, top: int = 0):
        self.cover = {}
        for y in range(height):
            row = rgb[y * width * 3:(y + 1) * width * 3]
            # #c81e1e over white: red falls by 55 and green by 225 at full cover.
            for x, (r, g) in enumerate(zip(row[0::3], row[1::3])):
                if r - g > 8:
                    self.cover[(left + x, top + y)] = min(1.0, (r - g) / 170)
        self.strong = {p for p, c in self.cover.items() if c > 0.5}
        self.faint = {p for p, c in self.cover.items() if c > 0.2}
        assert len(self.strong) > 100, "no stamp drawn"

    def profile(self, axis: int, within=lambda p: True) -> dict[int, float]:
        """The most any pixel of each column (axis 0) or row (axis 1) is covered."""
        out = {}
        for p, c in self.cover.items():
            if within(p):
                out[p[axis]] = max(out.get(p[axis], 0.0), c)
        return out

    def box(self) -> tuple[float, float, float, float]:
        """Left, right, top and bottom edges of the ink."""
        xs, ys = crossings(self.profile(0)), crossings(self.profile(1))
        return xs[0], xs[-1], ys[0], ys[-1]

    def runs(self, y: int) -> list[float]:
        """The edges of the ink along one row, left to right."""
        return crossings({x: c for (x, yy), c in self.cover.items() if yy == y})

    def frame(self) -> tuple[float, float, float, float]:
        """The middle of each side of the rectangle's outline: the outermost columns that
        ink runs down unbroken from top to bottom, then the outermost rows that it runs
        along unbroken between them, each weighed by how much of the line it holds."""
        _, _, y0, y1 = self.box()
        left, right = self._lines(0, y0, y1)
        top, bottom = self._lines(1, left, right)
        return left, right, top, bottom

    def _lines(self, axis: int, lo: float, hi: float) -> tuple[float, float]:
        along = 1 - axis
        inked = {}
        for p in self.faint:
            if lo <= p[along] <= hi:
                inked.setdefault(p[axis], set()).add(p[along])
        # A thin line shares its ink between two pixels: three side by side hold it whole.
        unbroken = []
        for k in inked:
            held = inked[k] | inked.get(k - 1, set()) | inked.get(k + 1, set())
            longest = max(len(run) for run in clusters(held))
            if longest >= 0.9 * (hi - lo):
                unbroken.append(k)
        full = clusters(unbroken)
        assert len(full) >= 2, f"no outline found along axis {axis}"
        middles = []
        for run in (full[0], full[-1]):
            weight = {k: sum(c for p, c in self.cover.items() if p[axis] == k and lo <= p[along] <= hi)
                      for k in range(run[0] - 1, run[-1] + 2)}
            middles.append(sum(k * w for k, w in weight.items()) / sum(weight.values()))
        return middles[0], middles[1]

    def line_ends(self, count: int) -> list[tuple[float, float]]:
        """Where each of the rectangle's lines of text begins and ends: the lines stand at
        even steps down the frame, and run through its sides or stop short of them."""
        left, right, top, bottom = self.frame()
        pitch = (bottom - top) / (count + 1)
        ends = []
        for k in range(1, count + 1):
            middle = top + k * pitch
            # Ink per column, which the thin strokes of small letters reach where no single
            # pixel of theirs is half covered.
            profile = {}
            for (x, y), c in self.cover.items():
                if abs(y - middle) < pitch / 2 and abs(x - left) > 2 and abs(x - right) > 2:
                    profile[x] = profile.get(x, 0.0) + c
            edges = crossings(profile)
            ends.append((edges[0], edges[-1]))
        return ends

    def strays(self, other: "Ink") -> int:
        """Strong ink of this picture with no ink of the other within a pixel and a half."""
        near = {(x + dx, y + dy) for x, y in other.faint for dx in (-1, 0, 1) for dy in (-1, 0, 1)}
        return len(self.strong - near)


# The overlay's pixels where it has drawn, as RGB over white, with their place on the canvas.
OVERLAY = """
    const c = document.getElementById('stamp-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let x0 = c.width, x1 = -1, y0 = c.height, y1 = -1;
    for (let y = 0; y < c.height; y++) for (let x = 0; x < c.width; x++) {
        if (d[(y * c.width + x) * 4 + 3] === 0) continue;
        if (x < x0) x0 = x; if (x > x1) x1 = x; if (y < y0) y0 = y; if (y > y1) y1 = y;
    }
    if (x1 < 0) return null;
    const w = x1 - x0 + 1, h = y1 - y0 + 1, rgb = new Uint8Array(w * h * 3);
    for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
        const k = ((y0 + y) * c.width + x0 + x) * 4, a = d[k + 3] / 255;
        for (let i = 0; i < 3; i++) rgb[(y * w + x) * 3 + i] = Math.round(d[k + i] * a + 255 * (1 - a));
    }
    let text = '';
    for (let i = 0; i < rgb.length; i += 0x8000) text += String.fromCharCode(...rgb.subarray(i, i + 0x8000));
    return {canvas: [c.width, c.height], left: x0, top: y0, width: w, height: h, rgb: btoa(text)};"""


def overlay_ink(driver, canvas_width: int | None = None) -> tuple[Ink, list[int]]:
    """What the page view draws over the page (once it has drawn the page of this width)."""
    def drawn():
        found = driver.execute_script(OVERLAY)
        return found if found and (canvas_width is None or found["canvas"][0] == canvas_width) else None
    found = wait_page(driver, drawn, "the stamp on the page view", timeout=20)
    ink = Ink(found["width"], found["height"], base64.b64decode(found["rgb"]), found["left"], found["top"])
    return ink, found["canvas"]


def paper_ink(path: pathlib.Path, user_unit: float = 1) -> Ink:
    """The copy's first page at 1.5 pixels a point. Poppler leaves UserUnit out: a page
    whose unit is 2 points is rendered at twice the resolution, as a viewer that honours
    the unit shows it."""
    qpdf_check(path)
    page = render(path, 1, dpi=round(DPI * user_unit))
    return Ink(page.width, page.height, page.data)


DESIGN = """
    const [form, top, bottom, size] = arguments;
    document.querySelector(`.seg-btn[data-value="${form}"]`).click();
    for (const [id, value] of [['text-top', top], ['text-bottom', bottom], ['stamp-size', String(size)]]) {
        const field = document.getElementById(id);
        field.value = value;
        field.dispatchEvent(new Event('input', {bubbles: true}));
    }"""


def run_batch(driver, next_number: int) -> None:
    # The button rests a moment after a run.
    wait_page(driver, lambda: driver.find_element("id", "btn-stamp").is_enabled(), "the stamp button", timeout=20)
    driver.find_element("id", "btn-stamp").click()
    wait_page(driver, lambda: driver.execute_script("return document.getElementById('piece-number').value")
              != str(next_number), "the end of the run", timeout=60)


def ring_across(size_mm: float) -> float:
    """The outer circle's ink across, in points: 0.88 of the square and its stroke,
    0.028 of the radius wide."""
    r = 0.44 * round(size_mm * 2.835)
    return 2 * r + 0.028 * r


def close_all(pairs, what):
    """Each pair of lengths within a point."""
    far = [(name, a, b) for name, a, b in pairs if abs(a - b) > ONE_PT]
    assert not far, f"{what}: {far}"


@pytest.mark.parametrize("form", ["circle", "rect"])
def test_the_overlay_shows_the_copys_stamp_ink_for_ink(driver, tmp_path, form):
    dest = prepare(driver, tmp_path)
    source = tmp_path / "A4.pdf"
    source.write_bytes(one_page_pdf(595.28, 841.89))
    drop_files([source])
    wait_page(driver, lambda: [name for _, name in rows(driver)] == ["A4.pdf"]
              or driver.execute_script("return document.getElementById('page-info').textContent") == "1 / 1",
              "the page on view")
    move_stamp(driver, 0.5, 0.45)
    for number, size in ((20, 20), (60, 60)):
        driver.execute_script(DESIGN, form, LONG_TOP, LONG_BOTTOM, size)
        set_next_number(driver, number)
        shown, _ = overlay_ink(driver)
        run_batch(driver, number)
        copy = paper_ink(dest / f"Pièce n°{number:03d}.pdf")
        what = f"{form} at {size} mm"

        # The outermost ink: the ring, or the ends of the longest lines.
        close_all(zip(("left", "right", "top", "bottom"), shown.box(), copy.box()), what)
        x0, x1, y0, y1 = copy.box()
        if form == "circle":
            # 0.88 of the stamp's square across, on paper as ever, and its stroke.
            assert abs((x1 - x0) - ring_across(size) * PX_PER_PT) <= ONE_PT, (what, copy.box())
            # Across the middle: the outer circle's strokes, each side (long curved texts
            # reach round to the middle of the ring's band too).
            middle = round((y0 + y1) / 2)
            a, b = shown.runs(middle), copy.runs(middle)
            assert len(a) >= 8 and len(b) >= 8, (what, a, b)
            close_all([("outer left", a[0], b[0]), ("outer left, inside", a[1], b[1]),
                       ("outer right, inside", a[-2], b[-2]), ("outer right", a[-1], b[-1])], what)
        else:
            frame_shown, frame_copy = shown.frame(), copy.frame()
            close_all(zip(("frame left", "frame right", "frame top", "frame bottom"), frame_shown, frame_copy), what)
            # Both names run past the frame's sides on paper too, whole; the number line stops
            # short of them.
            ends_shown, ends_copy = shown.line_ends(3), copy.line_ends(3)
            close_all([(f"line {k} {side}", a[e], b[e]) for k, (a, b) in enumerate(zip(ends_shown, ends_copy))
                       for e, side in enumerate(("start", "end"))], what)
            (first, last) = ends_copy[0], ends_copy[2]
            assert first[0] < frame_copy[0] - 3 and first[1] > frame_copy[1] + 3, (what, ends_copy, frame_copy)
            assert last[0] > frame_copy[0] + 3 and last[1] < frame_copy[1] - 3, (what, ends_copy, frame_copy)
        # Every stroke of one within a point of a stroke of the other: no text cut, none
        # larger or smaller.
        assert shown.strays(copy) <= 0.005 * len(shown.strong), (what, shown.strays(copy))
        assert copy.strays(shown) <= 0.005 * len(copy.strong), (what, copy.strays(shown))
    assert not errors(driver)


# Pages on which the margin moves the stamp from where it starts (0.78, 0.08 of the page),
# and one whose user unit is two points: its box reads half of an A4 page.
PLACES = {
    "business card": (mm(85), mm(55), None),
    "16:9 slide": (960, 540, None),
    "user unit 2": (595.28 / 2, 841.89 / 2, 2),
}


def test_the_overlay_shows_the_stamp_where_the_margin_and_the_user_unit_put_it(driver, tmp_path):
    dest = prepare(driver, tmp_path)
    folder = tmp_path / "pages"
    folder.mkdir()
    sources = []
    for name, (width, height, unit) in PLACES.items():
        sources.append(folder / f"{name}.pdf")
        sources[-1].write_bytes(one_page_pdf(width, height, unit))
    drop_files(sources)
    wait_page(driver, lambda: [name for _, name in rows(driver)] == [p.name for p in sources], "the listed pages")
    driver.execute_script(DESIGN, "circle", "Ilse VORANT", "Avocate", 38)
    shown = {}
    for i, (name, (width, height, unit)) in enumerate(PLACES.items()):
        driver.find_elements("css selector", "#file-list-items .file-list-item")[i].click()
        shown[name], canvas = overlay_ink(driver, int(width * (unit or 1) * PX_PER_PT))
        assert canvas == [int(width * (unit or 1) * PX_PER_PT), int(height * (unit or 1) * PX_PER_PT)]
    run_batch(driver, 1)
    for i, (name, (width, height, unit)) in enumerate(PLACES.items(), 1):
        copy = paper_ink(dest / f"Pièce n°{i:03d}.pdf", unit or 1)
        a, b = shown[name].box(), copy.box()
        # Where the overlay showed it, and as large: within two points.
        assert all(abs(p - q) <= 2 * ONE_PT for p, q in zip(a, b)), (name, a, b)
        # The margin kept the whole stamp (its square, the ring a little further in) on the page.
        inside = (10 + (108 - ring_across(38)) / 2) * PX_PER_PT
        page_w, page_h = width * (unit or 1) * PX_PER_PT, height * (unit or 1) * PX_PER_PT
        assert b[0] >= inside - ONE_PT and b[1] <= page_w - inside + ONE_PT, (name, b, page_w)
        assert b[2] >= inside - ONE_PT and b[3] <= page_h - inside + ONE_PT, (name, b, page_h)
        assert abs((b[1] - b[0]) - ring_across(38) * PX_PER_PT) <= ONE_PT, (name, b)
    assert not errors(driver)
