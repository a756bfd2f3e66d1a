#!/usr/bin/python3
"""Checks that every character the page's texts use is drawn by a font of the given packages.

    check_page_fonts.py --package NAME [--package NAME ...] [FILE...]

Without FILE, reads the page's sources (page/index.html, page/src/*.js, page/src/*.css). Every
character outside ASCII written there (symbols such as ✅ or ⟳, accented letters) is looked up
with fontconfig, as WebKit does when the page's own font lacks it, among the font files of the
Debian packages named (those the program depends on): one that none of them covers would be an
empty box on a machine that has only those. Characters written as escapes (\\u2026) are not read.
"""

import argparse
import os
import subprocess
import sys
import unicodedata
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PAGE_TEXTS = ("page/index.html", "page/src/*.js", "page/src/*.css")
FONT_SUFFIXES = (".ttf", ".otf", ".ttc", ".pfb", ".t1")


def used_characters(files):
    """Each non-ASCII character with the first place it is written (file, line)."""
    first = {}
    for path in files:
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            for char in line:
                if ord(char) > 0x7F and char not in first:
                    first[char] = (path, number)
    return first


def package_fonts(package):
    listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.exit(f"{package} is not installed: {listed.stderr.strip()}")
    fonts = {os.path.realpath(f) for f in listed.stdout.splitlines() if f.endswith(FONT_SUFFIXES)}
    if not fonts:
        sys.exit(f"{package} holds no font file")
    return fonts


def fonts_covering(char):
    """The installed font files that have the character, as fontconfig sees them."""
    done = subprocess.run(["fc-list", "--format", "%{file}\n", f":charset={ord(char):x}"],
                          capture_output=True, text=True, check=True)
    return {os.path.realpath(f) for f in done.stdout.splitlines() if f}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", action="append", required=True, dest="packages")
    parser.add_argument("files", nargs="*", type=Path)
    args = parser.parse_args()
    files = args.files or sorted(p for pattern in PAGE_TEXTS for p in ROOT.glob(pattern))
    if not files:
        sys.exit(f"no page text found under {ROOT}")
    ours = set().union(*(package_fonts(p) for p in args.packages))
    missing = []
    characters = used_characters(files)
    for char, (path, line) in sorted(characters.items()):
        label = f"U+{ord(char):04X} {char} {unicodedata.name(char, 'unnamed')}"
        covering = fonts_covering(char)
        drawn_by = sorted(Path(f).name for f in covering & ours)
        if drawn_by:
            print(f"{label}: {', '.join(drawn_by[:3])}" + (f" and {len(drawn_by) - 3} more" if len(drawn_by) > 3 else ""))
            continue
        where = path.relative_to(ROOT) if path.is_relative_to(ROOT) else path
        elsewhere = f" (only in {', '.join(sorted(covering)[:3])})" if covering else ""
        missing.append(f"missing {label}, used in {where}:{line}: no font of {', '.join(args.packages)} draws it{elsewhere}")
    for line in missing:
        print(line)
    print(f"{len(characters)} characters outside ASCII in {len(files)} files, {len(missing)} without a font")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
