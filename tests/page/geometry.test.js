import { test } from "node:test";
import assert from "node:assert/strict";
import {
  circleMetrics,
  circleRadiusUnits,
  fitZoom,
  fontShorthand,
  imageRectRadiusRatio,
  listWidth,
  overlayScale,
  pointerFraction,
  previewScale,
  rectLines,
  rectMetrics,
  rectPictureUnits,
  rectRadiusUnits,
  wheelZoom,
  zoomIn,
  zoomLabel,
  zoomOut,
} from "../../page/src/geometry.js";

const close = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} != ${expected}`);

test("circle proportions for the three uses", () => {
  const cases = [
    // r, f, text radius, line width, arc/mention/number sizes
    [83.6, 51.832, 67.716, 2.3408, 18, 18, 27],
    [352, 218.24, 285.12, 9.856, 74, 74, 113],
    // Below r = 1.5 / 0.028 the line width stays at 1.5.
    [50, 31, 40.5, 1.5, 11, 11, 16],
  ];
  for (const [r, f, textRadius, lineWidth, arc, mention, number] of cases) {
    const m = circleMetrics(r);
    close(m.f, f, `f at ${r}`);
    close(m.textRadius, textRadius, `text radius at ${r}`);
    close(m.lineWidth, lineWidth, `line width at ${r}`);
    assert.deepEqual([m.arcSize, m.mentionSize, m.numberSize], [arc, mention, number], `sizes at ${r}`);
    close(m.mentionOffset, -0.06 * f, `mention baseline at ${r}`);
    close(m.numberOffset, 0.05 * f, `number top at ${r}`);
  }
});

test("the overlay draws the copy's picture at the page's scale", () => {
  // The ring is 0.88 of the stamp's square on paper, and so on the page view
  // at 1.5 pixels a point: 38 mm (108 pt) gives a ring 142.56 pixels across.
  for (const side of [57, 108, 170]) {
    close(2 * circleRadiusUnits * overlayScale(side), 0.88 * side * 1.5, `ring at ${side} pt`);
    close(2.5 * rectRadiusUnits * overlayScale(side), 0.88 * side * 1.5, `rectangle at ${side} pt`);
  }
});

test("the rectangle's picture holds lines that reach past its frame", () => {
  // The frame is 704 units wide with a 6.4 outline: short lines keep the square.
  assert.deepEqual(rectPictureUnits(0), { width: 800, height: 800 });
  assert.deepEqual(rectPictureUnits(395), { width: 800, height: 800 });
  // A line's ink 520 units either side of the centre, 4 more for antialiasing.
  assert.deepEqual(rectPictureUnits(520), { width: 1048, height: 800 });
  assert.deepEqual(rectPictureUnits(520.2), { width: 1050, height: 800 });
  // Always centred on the stamp: an even width.
  for (const reach of [401.5, 733.3, 1999.9]) {
    const { width } = rectPictureUnits(reach);
    assert.ok(width % 2 === 0 && width / 2 >= reach + 4 && width / 2 < reach + 5, `${reach}: ${width}`);
  }
});

test("the sidebar shows the whole picture", () => {
  // The circle's ring at 0.38 of the canvas, as ever.
  close(previewScale(220, 800) * circleRadiusUnits, 83.6, "ring");
  // A picture too wide for that is shrunk to the canvas.
  close(previewScale(220, 1600), 220 / 1600, "wide picture");
});

test("rectangle proportions and line pitch", () => {
  const cases = [
    // r, lines, w, h, pitch, last, other
    [83.6, 3, 209, 117.04, 29.26, 27, 22],
    [rectRadiusUnits, 3, 704, 394.24, 98.56, 90, 73],
    [83.6, 1, 209, 117.04, 58.52, 27, 22],
  ];
  for (const [r, lines, w, h, pitch, last, other] of cases) {
    const m = rectMetrics(r, lines);
    close(m.w, w, `width at ${r}`);
    close(m.h, h, `height at ${r}`);
    close(m.pitch, pitch, `pitch at ${r} with ${lines} lines`);
    assert.deepEqual([m.lastSize, m.otherSize], [last, other]);
  }
});

test("the stamp image's rectangle takes 0.88 of the side across", () => {
  const r = imageRectRadiusRatio * 800;
  const m = rectMetrics(r, 3);
  close(m.w, 704, "width");
  assert.ok(m.h < 800 && m.w < 800);
});

test("rectangle lines drop empty texts, never the number line", () => {
  assert.deepEqual(rectLines("Ilse VORANT", "Avocate", "Pièce n°", 12), ["Ilse VORANT", "Avocate", "Pièce n° 12"]);
  assert.deepEqual(rectLines("", "Avocate", "", 7), ["Avocate", "Pièce n° 7"]);
  assert.deepEqual(rectLines("", "", "", 1234), ["Pièce n° 1234"]);
});

test("font shorthand with fallbacks", () => {
  assert.equal(fontShorthand(18, "Arial, Helvetica, sans-serif"), "18px Arial, Helvetica, sans-serif");
  assert.equal(fontShorthand(27, "", true), "bold 27px Arial, sans-serif");
});

test("zoom buttons, wheel and labels", () => {
  const cases = [
    ["in", 2.9, 3],
    ["in", 1, 1.25],
    ["in", 3, 3],
    ["out", 0.3, 0.25],
    ["out", 1, 0.75],
    ["out", 0.1, 0.25],
  ];
  for (const [dir, from, to] of cases) {
    close(dir === "in" ? zoomIn(from) : zoomOut(from), to, `${dir} from ${from}`);
  }
  close(wheelZoom(1, 120), 0.88, "wheel 120 at 1");
  assert.equal(zoomLabel(wheelZoom(1, 120)), "88%");
  assert.equal(wheelZoom(3, -100), 3);
  assert.equal(wheelZoom(0.3, 1000), 0.25);
  close(wheelZoom(1, -100), 1.1, "wheel -100 at 1");
  assert.equal(zoomLabel(1), "100%");
  assert.equal(zoomLabel(0.123), "12%");
});

test("fit zoom: never above 1, no lower bound, nothing without a page", () => {
  assert.equal(fitZoom(2000, 892.92), 1);
  close(fitZoom(548, 892.92), 500 / 892.92, "narrow viewer");
  close(fitZoom(148, 892.92), 100 / 892.92, "very narrow viewer");
  assert.ok(fitZoom(148, 892.92) < 0.25);
  assert.equal(fitZoom(500, 0), null);
  assert.equal(fitZoom(500, NaN), null);
});

test("side list width stays within 180 and 500", () => {
  assert.equal(listWidth(300, 100), 200);
  assert.equal(listWidth(120, 100), 180);
  assert.equal(listWidth(2000, 100), 500);
});

test("pointer fractions of a scaled box", () => {
  assert.deepEqual(pointerFraction(150, 300, { left: 100, top: 100, width: 200, height: 400 }), { x: 0.25, y: 0.5 });
  assert.deepEqual(pointerFraction(100, 100, { left: 100, top: 100, width: 200, height: 400 }), { x: 0, y: 0 });
});
