#!/usr/bin/python3
"""Checks the built icon: the raw 32 x 32 window icon, the theme PNGs and the desktop entry.

    check_icon.py WINDOW_ICON.rgba DESKTOP_FILE PNG_DIR

PNG_DIR holds velorin-<size>.png for every theme size. The PNGs are read with GdkPixbuf, a
decoder independent of the one the build uses, so a decoding fault shows up as a mismatch.
"""

import subprocess
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SIZE = 32
SIZES = (16, 24, 32, 48, 64, 128, 256)
DESKTOP_KEYS = {
    "Type": "Application",
    "Name": "Velorin",
    "Exec": "velorin",
    "Icon": "fr.marvessa.velorin",
    "StartupWMClass": "velorin",
    "Categories": "Office;",
}

failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
    return ok


def near_white(p):
    return min(p) >= 235 and max(p) - min(p) <= 12


def sheet_white(p):
    return min(p) >= 250


def beige(p):
    r, g, b = p
    return 200 <= r <= 250 and r >= g >= b and r - b >= 30


def blue(p):
    r, g, b = p
    return b >= 150 and b - r >= 80 and b - g >= 40


def dark(p):
    return max(p) <= 70


def pixbuf_rgba(path):
    """Returns (width, height, RGBA bytes) of a PNG, without row padding."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    width, height = pixbuf.get_width(), pixbuf.get_height()
    channels, stride = pixbuf.get_n_channels(), pixbuf.get_rowstride()
    data = pixbuf.get_pixels()
    out = bytearray()
    for y in range(height):
        row = data[y * stride:y * stride + width * channels]
        if channels == 4:
            out += row
        else:
            for i in range(0, len(row), 3):
                out += row[i:i + 3] + b"\xff"
    return width, height, bytes(out)


def check_picture(rgba):
    if not check(len(rgba) == SIZE * SIZE * 4,
                 "window icon is %d bytes, expected %d" % (len(rgba), SIZE * SIZE * 4)):
        return
    opaque = sum(1 for a in rgba[3::4] if a == 255)
    check(opaque == SIZE * SIZE, "%d of %d window icon pixels are not opaque"
          % (SIZE * SIZE - opaque, SIZE * SIZE))

    pixels = {(x, y): tuple(rgba[(y * SIZE + x) * 4:(y * SIZE + x) * 4 + 3])
              for y in range(SIZE) for x in range(SIZE)}

    def where(test, xs=range(SIZE), ys=range(SIZE)):
        return [(x, y) for y in ys for x in xs if test(pixels[x, y])]

    for corner in ((0, 0), (SIZE - 1, 0), (0, SIZE - 1), (SIZE - 1, SIZE - 1)):
        check(near_white(pixels[corner]), "corner %s is %s, not near-white"
              % (corner, pixels[corner]))

    # Counts sit well below what the drawing gives (about half), so small redraws pass but a
    # missing or recoloured part does not.
    lower = range(SIZE // 2, SIZE)
    left, right = range(0, SIZE // 2), range(SIZE // 2, SIZE)
    middle, upper = range(10, 22), range(1, SIZE // 2)
    rules = [
        ("beige tile", where(beige), 200),
        ("blue ring, left half", where(blue, left, lower), 15),
        ("blue ring, right half", where(blue, right, lower), 15),
        ("dark handle in the upper middle", where(dark, middle, upper), 40),
        ("white sheet in the lower half", where(sheet_white, ys=lower), 30),
    ]
    for name, found, least in rules:
        check(len(found) >= least, "%s: %d pixels, expected at least %d" % (name, len(found), least))

    handle, ring = where(dark), where(blue)
    if handle and ring:
        mean_y = lambda points: sum(y for _, y in points) / len(points)
        check(mean_y(handle) < mean_y(ring), "the handle is not above the ring")


def check_pngs(rgba, png_dir):
    for size in SIZES:
        path = "%s/velorin-%d.png" % (png_dir, size)
        try:
            width, height, pixels = pixbuf_rgba(path)
        except Exception as e:  # GLib.Error or a missing file: report it as a failed check
            check(False, "cannot read %s: %s" % (path, e))
            continue
        check((width, height) == (size, size), "%s is %dx%d" % (path, width, height))
        check(all(a == 255 for a in pixels[3::4]), "%s has transparent pixels" % path)
        if size == SIZE:
            check(pixels == rgba, "the window icon differs from the decoded %s" % path)


def check_desktop(path):
    result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
    report = (result.stdout + result.stderr).strip()
    check(result.returncode == 0 and not report,
          "desktop-file-validate (exit %d): %s" % (result.returncode, report))

    entries, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                entries[key.strip()] = value.strip()
    for key, value in DESKTOP_KEYS.items():
        check(entries.get(key) == value, "desktop entry %s is %r, expected %r"
              % (key, entries.get(key), value))
    check(bool(entries.get("Comment")), "desktop entry has no Comment")


def main(argv):
    if len(argv) != 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        rgba = f.read()
    check_picture(rgba)
    check_pngs(rgba, argv[3])
    check_desktop(argv[2])
    for message in failures:
        print("FAIL:", message)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
