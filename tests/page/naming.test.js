import { test } from "node:test";
import assert from "node:assert/strict";
import {
  baseName, formatOutputName, joinPath, patternForChoice, stampPlacement, stampSidePt, twinName, utcDate,
} from "../../page/src/naming.js";
import { probeFoundNothing } from "../../page/src/outcomes.js";

const day = new Date(Date.UTC(2024, 2, 9, 12, 0, 0));

test("output names from the pattern, the number and the source name", () => {
  const cases = [
    // [pattern, number, source name, expected]
    ["Pièce n°{n:03d}", 7, "Acte.pdf", "Pièce n°007.pdf"],
    ["Pièce n°{n:03d}", 1234, "Acte.pdf", "Pièce n°1234.pdf"],
    ["Pièce n°{n:03d} - {nom}", 12, "Conclusions.PDF", "Pièce n°012 - Conclusions.pdf"],
    ["{nom}", 1, "Bordereau.Pdf", "Bordereau.pdf"],
    ["{n:0d}", 7, "a.pdf", "7.pdf"],
    ["{n:00d}", 7, "a.pdf", "7.pdf"],
    ["{n:5d}", 7, "a.pdf", "00007.pdf"],
    ["{n:3d}-{n:003d}", 4, "a.pdf", "004-004.pdf"],
    ["{n}/{n}", 42, "a.pdf", "42/42.pdf"],
    ["{N} {n:d} {n:x3d} {NOM}", 2, "a.pdf", "{N} {n:d} {n:x3d} {NOM}.pdf"],
    ["", 1, "a.pdf", ".pdf"],
    ["Bordereau.pdf", 1, "a.pdf", "Bordereau.pdf.pdf"],
    ["{date} - {nom}", 3, "Note", "2024-03-09 - Note.pdf"],
    // Only a final ".pdf" goes; other endings stay.
    ["{nom}", 1, "scan.pdf.bak", "scan.pdf.bak.pdf"],
    ["{nom}", 1, "a.pdf.pdf", "a.pdf.pdf"],
    // The name comes through character for character, "$" patterns included.
    ["{nom}", 1, "Facture $& $1 $$.pdf", "Facture $& $1 $$.pdf"],
    ["{n:03d} {nom}", 5, "Note {n}.pdf", "005 Note {n}.pdf"],
    // {nom} is replaced before {date}: a {date} in a file's name is replaced too.
    ["{nom}", 1, "Relevé {date}.pdf", "Relevé 2024-03-09.pdf"],
  ];
  for (const [pattern, number, source, expected] of cases) {
    assert.equal(formatOutputName(pattern, number, source, day), expected, `${pattern} / ${number} / ${source}`);
  }
});

test("the date is the UTC date, not the local one", () => {
  // Shortly after midnight in a zone east of UTC is still the day before in UTC.
  const justAfterParisMidnight = new Date("2024-01-01T00:10:00+01:00");
  assert.equal(utcDate(justAfterParisMidnight), "2023-12-31");
  assert.equal(utcDate(new Date(Date.UTC(987, 0, 5))), "0987-01-05");
  assert.equal(formatOutputName("{date}", 1, "a.pdf", justAfterParisMidnight), "2023-12-31.pdf");
});

test("base names and the twin beside a source in the destination", () => {
  assert.equal(baseName("Conclusions.PDF"), "Conclusions");
  assert.equal(baseName("pdf"), "pdf");
  assert.equal(twinName("Pièce n°001.pdf"), "Pièce n°001 (tamponné).pdf");
  assert.equal(twinName("Acte.pdf.pdf"), "Acte.pdf (tamponné).pdf");
});

test("joining the destination folder and a name", () => {
  const cases = [
    ["/home/me/Pièces", "a.pdf", false, "/home/me/Pièces/a.pdf"],
    ["/", "a.pdf", false, "/a.pdf"],
    ["C:\\Dossiers\\Pièces", "a.pdf", true, "C:\\Dossiers\\Pièces\\a.pdf"],
    ["D:\\", "a.pdf", true, "D:\\a.pdf"],
    ["/data/a\\", "b.pdf", false, "/data/a\\/b.pdf"],
  ];
  for (const [folder, name, windows, expected] of cases) {
    assert.equal(joinPath(folder, name, windows), expected);
  }
});

test("pattern choices", () => {
  assert.equal(patternForChoice("custom", "{nom} - {date}"), "{nom} - {date}");
  assert.equal(patternForChoice("{nom}", "ignored"), "{nom}");
  assert.equal(patternForChoice("Pièce n°{n:03d} - {nom}", ""), "Pièce n°{n:03d} - {nom}");
});

test("stamp side in whole points", () => {
  assert.deepEqual([38, 20, 60].map(stampSidePt), [108, 57, 170]);
});

const a4 = { x: 0, y: 0, width: 595.28, height: 841.89 };
const close = (actual, expected, what) => {
  for (const key of Object.keys(expected)) {
    assert.ok(Math.abs(actual[key] - expected[key]) < 1e-9, `${what}: ${key} ${actual[key]} != ${expected[key]}`);
  }
};

test("stamp placement on an upright page keeps 10 points inside every edge", () => {
  const cases = [
    // [pos, box, side, expected]
    [{ x: 0, y: 0 }, a4, 108, { x: 10, y: 723.89, rotate: 0 }],
    [{ x: 0.5, y: 0.5 }, a4, 108, { x: 297.64 - 54, y: 420.945 - 54, rotate: 0 }],
    [{ x: 1, y: 1 }, a4, 108, { x: 595.28 - 118, y: 10, rotate: 0 }],
    [{ x: 0.78, y: 0.08 }, a4, 108, { x: 0.78 * 595.28 - 54, y: 0.92 * 841.89 - 54, rotate: 0 }],
    // Too small a page: the left and lower edges lie at 10 points.
    [{ x: 0.9, y: 0.1 }, { x: 0, y: 0, width: 100, height: 100 }, 108, { x: 10, y: 10, rotate: 0 }],
    // A crop box away from the origin moves the stamp with it.
    [{ x: 0, y: 0 }, { x: 50, y: 30, width: 400, height: 500 }, 108, { x: 60, y: 30 + 382, rotate: 0 }],
  ];
  for (const [pos, box, side, expected] of cases) {
    close(stampPlacement(box, 0, pos, side), expected, JSON.stringify({ pos, box }));
  }
});

test("stamp placement on a turned page lands where the turned view shows it", () => {
  const side = 100;
  const h = side / 2;
  const box = { x: 0, y: 0, width: 600, height: 800 };
  // The view's top-left corner, stamp held 10 points in: its centre on view is
  // (60, 60) from the top left. Where that point lies on the unrotated page:
  const cases = [
    // [rotation, centre on the unrotated page, anchor offset for the turn]
    [90, [60, 60], [h, -h]], // turned clockwise: the view's top left is the page's bottom left
    [180, [600 - 60, 60], [h, h]], // the page's bottom right
    [270, [600 - 60, 800 - 60], [-h, h]], // the page's top right
    [-90, [600 - 60, 800 - 60], [-h, h]],
    [450, [60, 60], [h, -h]],
  ];
  for (const [rotation, [cx, cy], [ox, oy]] of cases) {
    const p = stampPlacement(box, rotation, { x: 0, y: 0 }, side);
    close(p, { x: cx + ox, y: cy + oy }, `rotation ${rotation}`);
    assert.equal(p.rotate, ((rotation % 360) + 360) % 360);
  }
  // An angle that is no quarter turn is shown upright by the renderer.
  assert.deepEqual(stampPlacement(box, 45, { x: 0, y: 0 }, side).rotate, 0);
});

test("a failed existence probe counts as free only when nothing can be there", () => {
  const free = [
    "failed to open file at path: /d/a.pdf with error: No such file or directory",
    "forbidden path: /d/a.pdf",
    "Command plugin:fs|read_file not allowed by ACL",
    new Error("failed to open file at path: /d/a.pdf with error: No such file or directory"),
  ];
  const taken = [
    "failed to open file at path: /d/a.pdf with error: Permission denied",
    "failed to read file at path: /d/a.pdf with error: Is a directory",
    "failed to read file at path: /d/a.pdf with error: Input/output error",
  ];
  for (const e of free) assert.equal(probeFoundNothing(e), true, String(e));
  for (const e of taken) assert.equal(probeFoundNothing(e), false, e);
});
