import { test } from "node:test";
import assert from "node:assert/strict";
import {
  fileNameOf, folderOf, isPdfFileName, isPdfPath, moveEntry, pieceLabel, renumber, rowAt,
} from "../../page/src/list-rules.js";

test("names and folders from native paths", () => {
  const cases = [
    // [path, windows, name, folder]
    ["/home/me/Pièces/Conclusions.pdf", false, "Conclusions.pdf", "/home/me/Pièces"],
    ["C:\\Dossiers\\Client\\Acte n°1.PDF", true, "Acte n°1.PDF", "C:\\Dossiers\\Client"],
    ["C:\\Dossiers/Client\\a.pdf", true, "a.pdf", "C:\\Dossiers/Client"],
    ["/data/a\\b.pdf", false, "a\\b.pdf", "/data"],
    ["/a.pdf", false, "a.pdf", ""],
    ["seul.pdf", false, "seul.pdf", ""],
  ];
  for (const [path, windows, name, folder] of cases) {
    assert.equal(fileNameOf(path, windows), name, path);
    assert.equal(folderOf(path, windows), folder, path);
  }
});

test("which dropped names are PDFs", () => {
  // The window's drop takes any case; the page's own drop zone only ".pdf".
  assert.deepEqual(["a.pdf", "a.PDF", "a.Pdf", "a.pdf.txt", "pdf"].map(isPdfPath), [true, true, true, false, false]);
  assert.deepEqual(["a.pdf", "a.PDF", "a.pdf.txt"].map(isPdfFileName), [true, false, false]);
});

test("number badges have at least three digits", () => {
  assert.deepEqual([1, 5, 42, 999, 1234, 100000].map(pieceLabel), ["n°001", "n°005", "n°042", "n°999", "n°1234", "n°100000"]);
});

test("renumbering follows the list order from the next number", () => {
  const files = [{ pieceNumber: 9 }, {}, { pieceNumber: 1 }];
  renumber(files, 5);
  assert.deepEqual(files.map((f) => f.pieceNumber), [5, 6, 7]);
});

test("the row under the pointer and its half", () => {
  const rows = [{ top: 0, bottom: 40 }, { top: 44, bottom: 84 }, { top: 84, bottom: 124 }];
  const cases = [
    [-1, null],
    [0, { index: 0, below: false }],
    [19.9, { index: 0, below: false }],
    [20, { index: 0, below: true }], // exactly at the middle: below
    [42, null], // in the gap between rows
    [84, { index: 1, below: true }], // the first row in list order wins
    [124, { index: 2, below: true }],
    [125, null],
  ];
  for (const [y, expected] of cases) assert.deepEqual(rowAt(rows, y), expected, `y ${y}`);
});

test("reordering rows", () => {
  const cases = [
    // [src, target, below, result]
    [0, 2, true, "BCAD"], // A on the lower half of C
    [3, 1, false, "ADBC"], // D on the upper half of B
    [0, 2, false, "BACD"],
    [3, 0, false, "DABC"],
    [0, 3, true, "BCDA"],
    [2, 1, true, "ABCD"], // C below B: where it was
    [1, 1, false, "ABCD"], // on itself
    [1, null, false, "ABCD"], // no row there
  ];
  for (const [src, target, below, expected] of cases) {
    const list = ["A", "B", "C", "D"];
    const moved = moveEntry(list, src, target, below);
    assert.equal(list.join(""), expected, `${src} → ${target} ${below ? "below" : "above"}`);
    assert.equal(moved, target !== null && target !== src);
  }
});
