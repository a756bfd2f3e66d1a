import { test } from "node:test";
import assert from "node:assert/strict";
import {
  baseName, formatOutputName, joinPath, patternForChoice, pictureSizePt, stampPlacement, stampSidePt, twinName,
  utcDate,
} from "../../page/src/naming.js";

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

const close = (actual, expected, what) => {
  for (const key of Object.keys(expected)) {
    if (typeof expected[key] === "object") close(actual[key], expected[key], `${what} ${key}`);
    else assert.ok(Math.abs(actual[key] - expected[key]) < 1e-9, `${what}: ${key} ${actual[key]} != ${expected[key]}`);
  }
};

const mm = (v) => (v * 72) / 25.4;
const upright = (width, height, userUnit = 1) => ({ box: { x: 0, y: 0, width, height }, rotation: 0, userUnit });
const square = (side) => ({ width: side, height: side });
const a4 = upright(595.28, 841.89);
const card = upright(mm(85), mm(55));
const slide = upright(960, 540);
const tall = { box: { x: 0, y: 0, width: 600, height: 800 } };

test("the stamp's picture is placed where the view shows it, 10 points inside every edge", () => {
  const cases = [
    // [what, page, pos, size, drawImage's anchor and size, centre on view from the top left]
    ["A4, top left corner", a4, { x: 0, y: 0 }, square(108), { x: 10, y: 723.89, width: 108, height: 108 }, [64, 64]],
    ["A4, middle", a4, { x: 0.5, y: 0.5 }, square(108), { x: 297.64 - 54, y: 420.945 - 54 }, [297.64, 420.945]],
    ["A4, bottom right corner", a4, { x: 1, y: 1 }, square(108), { x: 595.28 - 118, y: 10 }, [595.28 - 64, 841.89 - 64]],
    ["A4, where it starts", a4, { x: 0.78, y: 0.08 }, square(108),
      { x: 0.78 * 595.28 - 54, y: 0.92 * 841.89 - 54 }, [0.78 * 595.28, 0.08 * 841.89]],
    // Where it starts runs past the right and the lower edge of a card: both move it.
    ["business card", card, { x: 0.78, y: 0.08 }, square(108), { x: mm(85) - 118, y: mm(55) - 118 }, [mm(85) - 64, 64]],
    ["16:9 slide, 60 mm", slide, { x: 0.78, y: 0.08 }, square(170), { x: 0.78 * 960 - 85, y: 540 - 180 }, [748.8, 95]],
    // A rectangle whose lines reach past its frame: the whole picture stays on the page.
    ["A4, wide picture at the right edge", a4, { x: 1, y: 0.5 }, { width: 150, height: 108 },
      { x: 595.28 - 160, y: 420.945 - 54, width: 150, height: 108 }, [595.28 - 85, 420.945]],
    // Too small a page: the left and lower edges lie at 10 points.
    ["too small", upright(100, 100), { x: 0.9, y: 0.1 }, square(108), { x: 10, y: 10 }, [64, 100 - 64]],
    ["crop box away from the origin", { box: { x: 50, y: 30, width: 400, height: 500 }, rotation: 0 },
      { x: 0, y: 0 }, square(108), { x: 60, y: 30 + 382 }, [64, 64]],
    // Two points a unit: an A4 page whose box reads half its size. The picture
    // and its margin are in points, the anchor in the page's units.
    ["user unit 2", upright(297.64, 420.945, 2), { x: 0, y: 0 }, square(108),
      { x: 5, y: (841.89 - 64) / 2 - 27, width: 54, height: 54 }, [64, 64]],
    ["user unit 2, middle", upright(297.64, 420.945, 2), { x: 0.5, y: 0.5 }, square(108),
      { x: 148.82 - 27, y: 210.4725 - 27, width: 54, height: 54 }, [297.64, 420.945]],
    // A unit pdf.js would not take is no unit at all.
    ["user unit 0", upright(595.28, 841.89, 0), { x: 0, y: 0 }, square(108), { x: 10, y: 723.89, width: 108 }, [64, 64]],
  ];
  for (const [what, page, pos, size, anchor, [sx, sy]] of cases) {
    const p = stampPlacement({ rotation: 0, ...page }, pos, size);
    close(p, { ...anchor, rotate: 0, shown: { x: sx, y: sy } }, what);
  }
});

test("on a turned page the picture lands where the turned view shows it, upright", () => {
  // The view's top-left corner, the picture held 10 points in: its centre on
  // view is (60, 60) from the top left. Where that point lies on the
  // unrotated 600 x 800 page, and the anchor of a picture turned with it:
  const h = 50;
  const cases = [
    // [rotation, user unit, size, centre on the unrotated page, anchor offset, centre on view]
    [90, 1, square(100), [60, 60], [h, -h], [60, 60]], // turned clockwise: the view's top left is the page's bottom left
    [180, 1, square(100), [600 - 60, 60], [h, h], [60, 60]], // the page's bottom right
    [270, 1, square(100), [600 - 60, 800 - 60], [-h, h], [60, 60]], // the page's top right
    [-90, 1, square(100), [600 - 60, 800 - 60], [-h, h], [60, 60]],
    [450, 1, square(100), [60, 60], [h, -h], [60, 60]],
    // A picture wider than tall stays wide on view: along the page's height.
    [90, 1, { width: 150, height: 100 }, [60, 85], [50, -75], [85, 60]],
    [270, 1, { width: 150, height: 100 }, [600 - 60, 800 - 85], [-50, 75], [85, 60]],
    // Turned and two points a unit: the page is 1200 x 1600 points on view.
    [90, 2, square(100), [30, 30], [25, -25], [60, 60]],
  ];
  for (const [rotation, userUnit, size, [cx, cy], [ox, oy], [sx, sy]] of cases) {
    const p = stampPlacement({ ...tall, rotation, userUnit }, { x: 0, y: 0 }, size);
    const what = `rotation ${rotation}, unit ${userUnit}, ${size.width} x ${size.height}`;
    close(p, { x: cx + ox, y: cy + oy, width: size.width / userUnit, shown: { x: sx, y: sy } }, what);
    assert.equal(p.rotate, ((rotation % 360) + 360) % 360, what);
  }
  // An angle that is no quarter turn is shown upright by the renderer.
  assert.equal(stampPlacement({ ...tall, rotation: 45 }, { x: 0, y: 0 }, square(100)).rotate, 0);
  // The bottom right of a turned 600 x 800 page on view (800 wide, 600 high).
  const p = stampPlacement({ ...tall, rotation: 90 }, { x: 1, y: 1 }, square(100));
  close(p.shown, { x: 800 - 60, y: 600 - 60 }, "turned, bottom right");
});

test("the picture's size on paper follows the stamp's square", () => {
  close(pictureSizePt(108, { width: 800, height: 800 }), { width: 108, height: 108 }, "square");
  close(pictureSizePt(108, { width: 1000, height: 800 }), { width: 135, height: 108 }, "wider");
  close(pictureSizePt(57, { width: 400, height: 400 }, 400), { width: 57, height: 57 }, "other resolution");
});
