"""Stamp geometry read back from the pixels the drawing routines produce."""

import pytest


S = 800
C = S / 2
R = 0.44 * S            # 352
F = 0.62 * R            # 218.24
LINE = 0.028 * R        # 9.856


def settings(h, **values):
    h.call(
        "h.state.resetState(); Object.assign(h.state.stampSettings, args[0]);"
        "Object.assign(h.state.viewState, args[1]);",
        {k: v for k, v in values.items() if k != "stampType"},
        {"stampType": values.get("stampType", "circle")},
    )


def image(h, number=5, side=S):
    return h.call("return h.stamp.renderStampImage(args[0], args[1]);", number, side)


SKIP_RINGS = {"cx": C, "cy": C, "radii": [R, F], "tol": LINE}


def ink(h, url, x0, x1, y0, y1, skip=SKIP_RINGS):
    box = {"x0": int(x0), "x1": int(x1), "y0": int(y0), "y1": int(y1)}
    if skip:
        box["skip"] = skip
    return h.call("return h.ink(args[0], args[1]);", url, box)


def dark(p):
    r, g, b, a = p
    return a > 128 and r + g + b < 384


def runs(pixels, test=dark):
    """[start, end] of each run of pixels passing the test."""
    out, start = [], None
    for i, p in enumerate(pixels + [[0, 0, 0, 0] if test is dark else [255, 255, 255, 255]]):
        if test(p) and i < len(pixels):
            start = i if start is None else start
        elif start is not None:
            out.append([start, i - 1])
            start = None
    return out


def test_circle_image_rings_widths_and_fills(harness):
    settings(harness)
    url = image(harness)
    assert url.startswith("data:image/png;base64,")
    row = harness.call("return h.row(args[0], args[1]);", url, int(C))
    strokes = runs(row)
    assert len(strokes) == 4, strokes
    edges = [C - R, C - F, C + F, C + R]
    for (a, b), centre in zip(strokes, edges):
        assert abs((a + b + 1) / 2 - centre) <= 1.0, (a, b, centre)
        assert abs((b - a + 1) - LINE) <= 1.5, (a, b)
    # Transparent outside the ring, opaque white in the ring and the disc.
    assert all(p[3] == 0 for p in row[: int(C - R - LINE)])
    assert all(p[3] == 0 for p in row[int(C + R + LINE) + 1:])
    for x in list(range(int(C - R + LINE), int(C - F - LINE))) + list(range(int(C - F + LINE), int(C))):
        assert row[x] == [255, 255, 255, 255], x


def test_circle_image_fills_off_leaves_transparency(harness):
    settings(harness, fillOuter=False, fillInner=False)
    row = harness.call("return h.row(args[0], args[1]);", image(harness), int(C))
    assert len(runs(row)) == 4
    between = [row[x] for x in range(int(C - R + LINE), int(C - F - LINE))]
    inside = [row[x] for x in range(int(C - F + LINE), int(C))]
    assert all(p[3] == 0 for p in between + inside)


@pytest.mark.parametrize("outer,inner", [(True, False), (False, True)])
def test_each_circle_fill_alone(harness, outer, inner):
    settings(harness, fillOuter=outer, fillInner=inner)
    row = harness.call("return h.row(args[0], args[1]);", image(harness), int(C))
    ring = row[int(C - (R + F) / 2)]
    disc = row[int(C - F / 2)]
    assert (ring[3] == 255) is outer and (disc[3] == 255) is inner
    # Even-odd: the outer fill never reaches into the disc.
    assert (disc[3] == 0) is not inner


@pytest.mark.parametrize("upper", [True, False])
def test_single_character_curved_text_sits_on_the_vertical_axis(harness, upper):
    settings(harness, textTop="I" if upper else "", textBottom="" if upper else "I")
    url = image(harness)
    # Between the two circles, above or below the centre.
    band = (C - R + LINE, C - F - LINE) if upper else (C + F + LINE, C + R - LINE)
    found = ink(harness, url, 0, S, band[0], band[1])
    assert found["n"] > 50
    assert abs(found["cx"] - (C - 0.5)) <= 0.75, found
    # The glyph stands on the text circle, halfway across the ring.
    text_radius = (R + F) / 2
    # (The middle baseline is the em box's middle: capitals sit a little off it.)
    assert abs(abs(found["cy"] - C) - text_radius) <= 0.2 * round(0.21 * R), found
    # Nothing drawn on the other side.
    other = (C + F + LINE, C + R - LINE) if upper else (C - R + LINE, C - F - LINE)
    none = ink(harness, url, 0, S, other[0], other[1])
    assert none["n"] == 0


@pytest.mark.parametrize("upper", [True, False])
def test_curved_text_reads_left_to_right(harness, upper):
    # Spaces take room but leave no ink: "I" first lies left of the axis,
    # "I" last right of it, along the top and along the bottom alike.
    band = (C - R + LINE, C - F - LINE) if upper else (C + F + LINE, C + R - LINE)
    for text, side in (("I    ", -1), ("    I", 1)):
        settings(harness, textTop=text if upper else "", textBottom="" if upper else text)
        found = ink(harness, image(harness), 0, S, band[0], band[1])
        assert found["n"] > 50
        assert side * (found["cx"] - C) > 40, (text, found)


def number_ink(h, url, number_top, size):
    return ink(h, url, 200, 600, number_top, number_top + size * 1.2)


@pytest.mark.parametrize("number", [7, 1234])
def test_circle_number_without_padding(harness, number):
    settings(harness, textTop="", textBottom="")
    url = image(harness, number)
    size = round(0.52 * F)
    found = number_ink(harness, url, C + 0.05 * F, size)
    width = found["maxX"] - found["minX"] + 1
    font = f"bold {size}px Arial, Helvetica, sans-serif"
    advance = harness.call("return h.measure(args[0], args[1]);", str(number), font)
    padded = harness.call("return h.measure(args[0], args[1]);", f"{number:03d}0", font)
    assert width <= advance + 2 and width < padded - 20, (width, advance)
    assert abs((found["minX"] + found["maxX"]) / 2 - C) <= advance / 2


def test_mention_above_number_below_the_centre_line(harness):
    settings(harness, textTop="", textBottom="")
    url = image(harness, 5)
    mention = ink(harness, url, 200, 600, 250, 400)
    number = ink(harness, url, 200, 600, 400, 560)
    assert mention["maxY"] <= round(C - 0.06 * F) + 1
    assert number["minY"] >= C + 0.05 * F - 1
    # The empty mention falls back to "Pièce n°".
    settings(harness, textTop="", textBottom="", textCenter="")
    fallback = ink(harness, image(harness, 5), 200, 600, 250, 400)
    assert fallback == mention


def test_rectangle_image_fits_inside_the_square(harness):
    settings(harness, stampType="rect")
    url = image(harness, 12)
    r = 0.88 * S / 2.5
    w, hgt, lw = 2.5 * r, 1.4 * r, 0.008 * S
    row = harness.call("return h.row(args[0], args[1]);", url, int(C))
    col = harness.call("return h.column(args[0], args[1]);", url, 60)
    left, right = runs(row)[0], runs(row)[-1]
    assert abs((left[0] + left[1] + 1) / 2 - (C - w / 2)) <= 1 and abs((left[1] - left[0] + 1) - lw) <= 1.5
    assert abs((right[0] + right[1] + 1) / 2 - (C + w / 2)) <= 1
    top, bottom = runs(col)[0], runs(col)[-1]
    assert abs((top[0] + top[1] + 1) / 2 - (C - hgt / 2)) <= 1
    assert abs((bottom[0] + bottom[1] + 1) / 2 - (C + hgt / 2)) <= 1
    # A margin of transparency all round, white inside.
    for x in list(range(0, int(C - w / 2 - lw))) + list(range(int(C + w / 2 + lw) + 1, S)):
        assert row[x][3] == 0, x
    assert row[int(C - w / 2 + lw + 2)] == [255, 255, 255, 255]
    # The last line reads "Pièce n° 12", bold, centred, never padded.
    pitch = hgt / 4
    y_last = C - hgt / 2 + 3 * pitch
    size = round(0.32 * r)
    line = ink(harness, url, C - w / 2 + lw + 1, C + w / 2 - lw - 1, y_last - size / 2 - 4, y_last + size / 2 + 4, skip=None)
    font = f"bold {size}px Arial, Helvetica, sans-serif"
    plain = harness.call("return h.measure(args[0], args[1]);", "Pièce n° 12", font)
    padded = harness.call("return h.measure(args[0], args[1]);", "Pièce n° 012", font)
    ink_width = line["maxX"] - line["minX"] + 1
    assert ink_width <= plain + 2 and padded - ink_width > 40, (ink_width, plain, padded)
    assert abs((line["minX"] + line["maxX"]) / 2 - C) <= 4


LONG_NAMES = {"textTop": "Maître Hélène Dubois-Lefèvre", "textBottom": "Avocate au Barreau de Paris"}


def test_rectangle_picture_widens_to_hold_lines_that_run_past_the_frame(harness):
    settings(harness, stampType="rect", fillRect=False, **LONG_NAMES)
    width, height = harness.call("const c = h.stamp.drawStampImage(5, args[0]); return [c.width, c.height];", S)
    assert width > S and height == S
    url = image(harness, 5)
    found = ink(harness, url, 0, width, 0, height, skip=None)
    frame = 0.88 * S
    # Both names run past the frame's sides, whole: the picture's edges cut nothing.
    assert found["minX"] < (width - frame) / 2 - 20 and found["maxX"] > (width + frame) / 2 + 20, found
    assert found["minX"] >= 2 and found["maxX"] <= width - 3, (found, width)
    assert abs((found["minX"] + found["maxX"] + 1) / 2 - width / 2) <= 4, (found, width)
    # The frame keeps its size, about the middle: along a row below the last line.
    row = harness.call("return h.row(args[0], args[1]);", url, int(C + 0.7 * 0.88 * S / 2.5 - 15))
    left, right = runs(row)[0], runs(row)[-1]
    assert abs((left[0] + left[1] + 1) / 2 - (width - frame) / 2) <= 1, left
    assert abs((right[0] + right[1] + 1) / 2 - (width + frame) / 2) <= 1, right
    # The sidebar shows that same drawing whole, smaller.
    harness.call("h.stamp.drawSidebarPreview();")
    shown = ink(harness, "sidebar-stamp-canvas", 0, 220, 0, 220, skip=None)
    assert shown["minX"] >= 1 and shown["maxX"] <= 218, shown
    ratio = (shown["maxX"] - shown["minX"]) / (found["maxX"] - found["minX"])
    assert abs(ratio - 220 / width) < 0.03, (ratio, shown, found)


@pytest.mark.parametrize(
    "top,bottom,centres",
    [("Ilse VORANT", "Avocate", [0.25, 0.5, 0.75]), ("", "", [0.5]), ("Ilse VORANT", "", [1 / 3, 2 / 3])],
)
def test_rectangle_line_pitch(harness, top, bottom, centres):
    settings(harness, stampType="rect", textTop=top, textBottom=bottom, fillRect=False)
    url = image(harness, 3)
    r = 0.88 * S / 2.5
    w, hgt = 2.5 * r, 1.4 * r
    y0 = C - hgt / 2
    col_ink = []
    for k, share in enumerate(centres):
        lo = y0 + hgt * share - hgt / (2 * (len(centres) + 1))
        hi = y0 + hgt * share + hgt / (2 * (len(centres) + 1))
        found = ink(harness, url, C - w / 2 + 8, C + w / 2 - 8, lo, hi, skip=None)
        col_ink.append(found)
        assert found["n"] > 100, (k, found)
        # Glyph centres sit near the line's middle (letters without descenders).
        assert abs((found["minY"] + found["maxY"]) / 2 - (y0 + hgt * share)) <= 0.2 * r, (k, found)
    # Inside left transparent with the fill off.
    assert harness.call("return h.probe(args[0], [[400, args[1]]]);", url, int(y0 + 10))[0][3] == 0


def test_sidebar_preview_geometry(harness):
    for fills in (True, False):
        settings(harness, fillOuter=fills, fillInner=fills)
        row = harness.call("h.stamp.drawSidebarPreview(); return h.row('sidebar-stamp-canvas', 110);")
        r, f = 83.6, 0.62 * 83.6
        strokes = runs(row)
        assert len(strokes) == 4, strokes
        for (a, b), centre in zip(strokes, [110 - r, 110 - f, 110 + f, 110 + r]):
            assert abs((a + b + 1) / 2 - centre) <= 1.0
        background = [0xF8, 0xFA, 0xFC, 255]
        assert row[5] == background
        ring, disc = row[int(110 - (r + f) / 2)], row[int(110 - f / 2)]
        expected = [255, 255, 255, 255] if fills else background
        assert ring == expected and disc == expected


def test_previews_show_the_active_files_number(harness):
    settings(harness, textTop="", textBottom="", pieceNumber=4)
    preview_rings = {"cx": 110, "cy": 110, "radii": [83.6, 0.62 * 83.6], "tol": 3}
    harness.call("h.stamp.drawSidebarPreview();")
    no_file = ink(harness, "sidebar-stamp-canvas", 60, 160, 112, 150, skip=preview_rings)
    harness.call("h.state.viewState.activeFile = {pieceNumber: 11}; h.stamp.drawSidebarPreview();")
    with_file = ink(harness, "sidebar-stamp-canvas", 60, 160, 112, 150, skip=preview_rings)
    assert with_file["maxX"] - with_file["minX"] > no_file["maxX"] - no_file["minX"] + 5
    assert harness.call("return h.stamp.currentPieceNumber();") == 11
    harness.call("h.state.viewState.activeFile = {name: 'no number'};")
    assert harness.call("return h.stamp.currentPieceNumber();") == 4
    # The image shows the number it is given, whatever file is active.
    harness.call("h.state.viewState.activeFile = {pieceNumber: 11};")
    assert image(harness, 5) == harness.call(
        "h.state.viewState.activeFile = null; return h.stamp.renderStampImage(5, 800);")


# The run draws the parts every number shares once, and each number alone within its box;
# the number laid over the frame is the whole stamp.
SHARED_FRAME_CASES = {
    "circle, both fills, curved texts": {"color": "#c81e1e"},
    "circle, no fills, no lower text": {"fillOuter": False, "fillInner": False, "textBottom": ""},
    "circle, other font and mention": {"font": "'Times New Roman', Times, serif", "textCenter": "Annexe"},
    "rectangle, opaque": {"stampType": "rect", "color": "#1e40af"},
    "rectangle, clear, mention only": {"stampType": "rect", "fillRect": False, "textTop": "", "textBottom": ""},
    "rectangle, names past the frame": {"stampType": "rect", **LONG_NAMES},
}


# The number laid over the frame, premultiplied as the canvas holds it (unpremultiplied
# faint pixels round apart), against the whole stamp drawn on the page.
COMPARE = """
    const side = 800;
    const over = ({frame, number}) => {
        const out = Float64Array.from(frame.rgba, (v, i) => i % 4 === 3 ? v : v * frame.rgba[i - i % 4 + 3] / 255);
        for (let y = 0; y < number.height; y++) for (let x = 0; x < number.width; x++) {
            const k = (y * number.width + x) * 4, w = ((number.y + y) * frame.width + number.x + x) * 4;
            const a = number.rgba[k + 3] / 255;
            for (let c = 0; c < 3; c++) out[w + c] = number.rgba[k + c] * a + out[w + c] * (1 - a);
            out[w + 3] = number.rgba[k + 3] + out[w + 3] * (1 - a);
        }
        return out;
    };
    const differing = (composed, n) => {
        const drawn = h.stamp.drawStampImage(n, side);
        const whole = drawn.getContext('2d').getImageData(0, 0, drawn.width, drawn.height).data;
        if (whole.length !== composed.length) return -1;
        let d = 0;
        for (let i = 0; i < whole.length; i++) {
            const v = i % 4 === 3 ? whole[i] : whole[i] * whole[i - i % 4 + 3] / 255;
            if (Math.abs(v - composed[i]) > 3) d++;
        }
        return d;
    };
    const inked = (a) => { let n = 0; for (let i = 3; i < a.length; i += 4) if (a[i] > 0) n++; return n; };
    const report = (made) => ({differing: made.map((m, k) => differing(over(m), numbers[k])),
        numberInk: made.map((m) => inked(m.number.rgba)),
        boxes: made.map((m) => [m.number.width, m.number.height]),
        frameKept: made.every((m) => m.frame.rgba.length === made[0].frame.rgba.length
                                     && m.frame.key === made[0].frame.key),
        frameInk: inked(made[0].frame.rgba)});
    const numbers = [1, 7, 42, 1234, 99999];
"""

MAKE = "const make = h.stamp.stampImageMaker(side); return report(numbers.map((n) => make(n)));"


@pytest.mark.parametrize("case", SHARED_FRAME_CASES)
def test_a_number_laid_over_the_shared_frame_gives_the_whole_stamp(harness, case):
    settings(harness, **SHARED_FRAME_CASES[case])
    found = harness.call(COMPARE + MAKE)
    assert found["differing"] == [0] * 5, found
    assert found["frameInk"] > 10000, found
    # Each number is drawn, within a box that is not the whole picture.
    assert min(found["numberInk"]) > 100, found
    assert all(w < 800 or h < 800 for w, h in found["boxes"]), found
    assert found["frameKept"], found
