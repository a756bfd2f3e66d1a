#!/usr/bin/python3
"""Whether pdf-lib's pauses change any byte of a stamped copy.

Run:  /usr/bin/python3 bench/pauses_identical.py [more.pdf ...]
Stamps, with the stamping worker's own code under node, the real-size documents of
tests/e2e/real_pdfs.py and every PDF of the Debian documentation under /usr/share/doc
(.pdf.gz unpacked first), once with pdf-lib's pauses on (as the page ran it) and once
with them off (as the worker runs it), and compares the two copies byte for byte (a
document pdf-lib refuses must be refused both ways with the same message). Prints
one line a document (pages, size, time each way) and exits 1 if any pair differs.
Not timed against a target: the times are for information.
"""

import gzip
import json
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e"))

from real_pdfs import documents  # noqa: E402

# The documents a PDF library refuses are no test of the pauses.
REFUSED = {"truncated", "empty", "not_a_pdf"}


def pages(path: pathlib.Path) -> str:
    done = subprocess.run(["qpdf", "--show-npages", str(path)], capture_output=True, text=True)
    return done.stdout.strip() or "?"


def corpus(work: pathlib.Path) -> list[pathlib.Path]:
    found = [path for key, path in documents().items() if key not in REFUSED]
    for path in sorted(pathlib.Path("/usr/share/doc").rglob("*.pdf*")):
        if not path.is_file():
            continue
        if path.name.endswith(".pdf"):
            found.append(path)
        elif path.name.endswith(".pdf.gz"):
            unpacked = work / path.name.removesuffix(".gz")
            unpacked.write_bytes(gzip.decompress(path.read_bytes()))
            found.append(unpacked)
    # Symbolic links to the same document count once.
    unique = {p.resolve(): p for p in found + [pathlib.Path(a) for a in sys.argv[1:]]}
    return list(unique.values())


def main():
    with tempfile.TemporaryDirectory(prefix="velorin-pauses-") as work:
        files = corpus(pathlib.Path(work))
        done = subprocess.run(["node", str(HERE / "pauses_identical.mjs"), *map(str, files)],
                              capture_output=True, text=True)
        rows = [json.loads(line) for line in done.stdout.splitlines()]
        for row in rows:
            refused = f"  (refused both ways: {row['refused'][:60]})" if row["refused"] else ""
            print(f"{'same' if row['same'] else 'DIFFERENT'}  {pages(pathlib.Path(row['path'])):>5} pages "
                  f"{row['bytes'] / 1e6:7.1f} MB  pauses on {row['pausesOnMs'] / 1000:6.2f} s, "
                  f"off {row['pausesOffMs'] / 1000:6.2f} s  {pathlib.Path(row['path']).name}{refused}")
        if done.returncode not in (0, 1) or len(rows) != len(files):
            sys.stderr.write(done.stderr[-3000:])
            raise SystemExit(f"node stopped after {len(rows)} of {len(files)} documents")
        differing = [r for r in rows if not r["same"]]
        print(f"{len(rows) - len(differing)} of {len(rows)} documents the same with pauses on and off"
              f" ({sum(1 for r in rows if r['refused'])} of them refused both ways)")
        raise SystemExit(1 if differing else 0)


if __name__ == "__main__":
    main()
