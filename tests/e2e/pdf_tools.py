"""Real-tool checks of PDF files: qpdf's structure check and poppler's rendering."""

import subprocess
from pathlib import Path


def qpdf_check(path: Path) -> None:
    result = subprocess.run(["qpdf", "--check", str(path)], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def page_count(path: Path) -> int:
    out = subprocess.run(["pdfinfo", str(path)], check=True, capture_output=True, text=True).stdout
    return int(next(line.split()[1] for line in out.splitlines() if line.startswith("Pages:")))


class Raster:
    """One rendered page, RGB, as pdftoppm draws it (rotation and crop box applied)."""

    def __init__(self, width: int, height: int, data: bytes):
        self.width, self.height, self.data = width, height, data

    def at(self, x: int, y: int) -> tuple[int, int, int]:
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def where(self, test) -> dict:
        """Count and bounding box of the pixels that pass `test`."""
        n, xs, ys = 0, [], []
        for y in range(self.height):
            row = self.data[y * self.width * 3:(y + 1) * self.width * 3]
            for x in range(self.width):
                if test(row[3 * x], row[3 * x + 1], row[3 * x + 2]):
                    n += 1
                    xs.append(x)
                    ys.append(y)
        if n == 0:
            return {"n": 0}
        return {"n": n, "x0": min(xs), "x1": max(xs), "y0": min(ys), "y1": max(ys)}


def render(path: Path, page: int = 1, dpi: int = 50) -> Raster:
    """Renders one page with pdftoppm as a binary PPM."""
    ppm = subprocess.run(["pdftoppm", "-r", str(dpi), "-f", str(page), "-l", str(page), str(path)],
                         check=True, capture_output=True).stdout
    # Header: P6, width, height, maxval, each followed by whitespace.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    assert fields[0] == b"P6" and fields[3] == b"255"
    width, height = int(fields[1]), int(fields[2])
    data = ppm[pos + 1:pos + 1 + width * height * 3]
    return Raster(width, height, data)


def is_stamp_red(r: int, g: int, b: int) -> bool:
    """The tests' stamp colour, #c81e1e, as the renderer anti-aliases it."""
    return r > 150 and g < 110 and b < 110 and r - g > 80
