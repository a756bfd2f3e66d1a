// Drawing of the exhibit stamp: live preview, page overlay and the copies'
// picture. All three draw the one picture the copies get, in picture units
// (stampSquareUnits across the stamp's square), only scaled: texts are laid
// out at the same font sizes everywhere, so that they reach as far on screen
// as on paper.

import { stampSettings, viewState } from "./state.js";
import {
  circleMetrics,
  circleRadiusUnits,
  defaultFontList,
  defaultMention,
  fontShorthand,
  inkMarginUnits,
  previewScale,
  rectLines,
  rectMetrics,
  rectOutlineUnits,
  rectPictureUnits,
  rectRadiusUnits,
  stampSquareUnits,
} from "./geometry.js";

const white = "#ffffff";
const previewBackground = "#f8fafc";

/**
 * Draws the circular form from its arguments alone. Leaves line width,
 * colours, font, alignment and baseline changed: callers save and restore.
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} cx
 * @param {number} cy
 * @param {number} r  outer radius
 * @param {number} number
 * @param {string} color
 * @param {string} textTop
 * @param {string} textBottom
 * @param {string} textCenter
 * @param {string} font
 * @param {boolean} fillOuter
 * @param {boolean} fillInner
 */
export function drawCircleStamp(
  ctx, cx, cy, r, number, color, textTop, textBottom, textCenter, font, fillOuter, fillInner,
) {
  drawCircleFrame(ctx, cx, cy, r, color, textTop, textBottom, textCenter, font, fillOuter, fillInner);
  drawCircleNumber(ctx, cx, cy, r, number, color, font);
}

// All of the circular form but its number, which is drawn last, on top.
function drawCircleFrame(ctx, cx, cy, r, color, textTop, textBottom, textCenter, font, fillOuter, fillInner) {
  const m = circleMetrics(r);
  const list = font || defaultFontList;
  ctx.lineWidth = m.lineWidth;
  ctx.strokeStyle = color;
  ctx.fillStyle = color;

  if (fillOuter) {
    // Both circles in one path, the inner one the other way round: with the
    // even-odd rule only the ring is painted.
    ctx.beginPath();
    ctx.arc(cx, cy, r, 0, 2 * Math.PI, false);
    ctx.moveTo(cx + m.f, cy);
    ctx.arc(cx, cy, m.f, 2 * Math.PI, 0, true);
    ctx.fillStyle = white;
    ctx.fill("evenodd");
  }
  if (fillInner) {
    ctx.beginPath();
    ctx.arc(cx, cy, m.f, 0, 2 * Math.PI);
    ctx.fillStyle = white;
    ctx.fill();
  }

  ctx.strokeStyle = color;
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, 2 * Math.PI);
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(cx, cy, m.f, 0, 2 * Math.PI);
  ctx.stroke();

  for (const [text, upper] of [[textTop, true], [textBottom, false]]) {
    if (!text) continue;
    ctx.save();
    ctx.font = fontShorthand(m.arcSize, list);
    ctx.textBaseline = "middle";
    ctx.fillStyle = color;
    drawArcText(ctx, text, cx, cy, m.textRadius, upper);
    ctx.restore();
  }

  ctx.textAlign = "center";
  ctx.fillStyle = color;
  ctx.font = fontShorthand(m.mentionSize, list);
  ctx.textBaseline = "alphabetic";
  ctx.fillText(textCenter || defaultMention, cx, cy + m.mentionOffset);
}

function drawCircleNumber(ctx, cx, cy, r, number, color, font) {
  const m = circleMetrics(r);
  ctx.textAlign = "center";
  ctx.fillStyle = color;
  ctx.font = fontShorthand(m.numberSize, font || defaultFontList, true);
  ctx.textBaseline = "top";
  const text = String(number);
  ctx.fillText(text, cx, cy + m.numberOffset);
  return { text, x: cx, y: cy + m.numberOffset };
}

/**
 * Draws one text along a circle, character by character, with the context's
 * current font, fill colour and baseline. The upper text reads clockwise
 * along the top, the lower one counter-clockwise along the bottom; both are
 * centred on the vertical axis.
 * @param {CanvasRenderingContext2D} ctx
 * @param {string} text
 * @param {number} cx
 * @param {number} cy
 * @param {number} radius
 * @param {boolean} upper
 */
export function drawArcText(ctx, text, cx, cy, radius, upper) {
  const chars = graphemes(text);
  const widths = chars.map((c) => ctx.measureText(c).width);
  const total = (widths.reduce((a, b) => a + b, 0) + (chars.length - 1)) / radius;
  const dir = upper ? 1 : -1;
  let a = upper ? -Math.PI / 2 - total / 2 : Math.PI / 2 + total / 2;
  chars.forEach((c, i) => {
    const w = widths[i];
    const theta = a + (dir * w) / (2 * radius);
    ctx.save();
    ctx.translate(cx + radius * Math.cos(theta), cy + radius * Math.sin(theta));
    ctx.rotate(theta + (dir * Math.PI) / 2);
    ctx.textAlign = "center";
    ctx.fillText(c, 0, 0);
    ctx.restore();
    a += (dir * (w + 1)) / radius;
  });
}

const segmenter = typeof Intl !== "undefined" && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: "grapheme" }) : null;

/**
 * What a reader counts as characters: one accented letter, one emoji with its
 * joiners and modifiers, never half of a surrogate pair.
 * @param {string} text
 * @returns {string[]}
 */
export function graphemes(text) {
  if (segmenter) return Array.from(segmenter.segment(text), (part) => part.segment);
  return Array.from(text);
}

/**
 * Draws the rectangular form from the current settings. The caller has set
 * stroke and fill colour to the stamp colour, and the line width.
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} cx
 * @param {number} cy
 * @param {number} r
 * @param {number} number
 */
export function drawRectStamp(ctx, cx, cy, r, number) {
  drawRectFrame(ctx, cx, cy, r);
  drawRectNumberLine(ctx, cx, cy, r, number);
}

// The lines of the rectangle: the same number of them for every number.
function rectLinesFor(number, s = stampSettings) {
  return rectLines(s.textTop, s.textBottom, s.textCenter, number);
}

// All of the rectangular form but its last line, the one with the number,
// which is drawn last, on top.
function drawRectFrame(ctx, cx, cy, r, s = stampSettings) {
  const lines = rectLinesFor(0, s);
  const m = rectMetrics(r, lines.length);
  const list = s.font || defaultFontList;
  const x = cx - m.w / 2;
  const y = cy - m.h / 2;
  if (s.fillRect) {
    ctx.fillStyle = white;
    ctx.fillRect(x, y, m.w, m.h);
    ctx.fillStyle = s.color;
  }
  ctx.strokeRect(x, y, m.w, m.h);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  lines.slice(0, -1).forEach((line, k) => {
    ctx.font = fontShorthand(m.otherSize, list);
    ctx.fillText(line, cx, y + m.pitch * (k + 1));
  });
}

// With the fill colour the frame left.
function drawRectNumberLine(ctx, cx, cy, r, number, s = stampSettings) {
  const lines = rectLinesFor(number, s);
  const m = rectMetrics(r, lines.length);
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = fontShorthand(m.lastSize, s.font || defaultFontList, true);
  const text = lines[lines.length - 1];
  const y = cy - m.h / 2 + m.pitch * lines.length;
  ctx.fillText(text, cx, y);
  return { text, x: cx, y };
}

/**
 * The number the previews show: the active file's, else the next number.
 * @returns {number}
 */
export function currentPieceNumber() {
  const n = viewState.activeFile?.pieceNumber;
  return n === undefined || n === null ? stampSettings.pieceNumber : n;
}

// The number the picture holds room for: more digits than any list of
// exhibits reaches.
const numberDigitsHeld = 6;

let measurer = null;

// A context of its own to measure with, whatever transform the drawing has.
function measuringContext() {
  measurer ??= document.createElement("canvas").getContext("2d");
  return measurer;
}

// How far a centred text's ink reaches left or right of its anchor.
function reachOf(ctx, text, font) {
  ctx.font = font;
  ctx.textAlign = "center";
  const m = ctx.measureText(text);
  return Math.max(m.actualBoundingBoxLeft, m.actualBoundingBoxRight);
}

/**
 * The stamp's picture in picture units: the square for the circle; for the
 * rectangle, as wide as its frame and its lines reach (the number line with
 * room for a number of numberDigitsHeld of the widest digit).
 * @param {object} [s]  the settings drawn
 * @param {string} [type]  the form
 * @returns {{width: number, height: number}}
 */
export function stampPictureUnits(s = stampSettings, type = viewState.stampType) {
  if (type === "circle") return { width: stampSquareUnits, height: stampSquareUnits };
  const ctx = measuringContext();
  const lines = rectLines(s.textTop, s.textBottom, s.textCenter, 0);
  const m = rectMetrics(rectRadiusUnits, lines.length);
  const other = fontShorthand(m.otherSize, s.font || defaultFontList);
  const last = fontShorthand(m.lastSize, s.font || defaultFontList, true);
  const digits = "0123456789".split("");
  const widest = digits.reduce((a, b) => (reachOf(ctx, b, last) > reachOf(ctx, a, last) ? b : a));
  const numberLine = rectLines("", "", s.textCenter, 0)[0].replace(/0$/, widest.repeat(numberDigitsHeld));
  const reach = Math.max(reachOf(ctx, numberLine, last), ...lines.slice(0, -1).map((line) => reachOf(ctx, line, other)));
  return rectPictureUnits(reach);
}

// The colours and line width every part of the picture starts from.
function startPicture(ctx, s) {
  ctx.strokeStyle = s.color;
  ctx.fillStyle = s.color;
  ctx.lineWidth = rectOutlineUnits;
}

// The picture's parts, in picture units about the origin: all but the number,
// and the number (its text and anchor answered, in picture units).
function drawFrameUnits(ctx, s, circle) {
  if (circle) {
    drawCircleFrame(ctx, 0, 0, circleRadiusUnits, s.color, s.textTop, s.textBottom, s.textCenter, s.font,
      s.fillOuter, s.fillInner);
  } else {
    drawRectFrame(ctx, 0, 0, rectRadiusUnits, s);
  }
}

function drawNumberUnits(ctx, s, circle, number) {
  return circle
    ? drawCircleNumber(ctx, 0, 0, circleRadiusUnits, number, s.color, s.font)
    : drawRectNumberLine(ctx, 0, 0, rectRadiusUnits, number, s);
}

// The whole picture centred on (cx, cy), `scale` pixels per picture unit.
function drawPictureAt(ctx, cx, cy, scale, number, s = stampSettings, type = viewState.stampType) {
  const circle = type === "circle";
  ctx.save();
  ctx.translate(cx, cy);
  ctx.scale(scale, scale);
  startPicture(ctx, s);
  drawFrameUnits(ctx, s, circle);
  drawNumberUnits(ctx, s, circle, number);
  ctx.restore();
}

/**
 * The stamp with the current settings and the number on view, as the copy
 * will have it, centred on (cx, cy).
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} cx
 * @param {number} cy
 * @param {number} scale  pixels per picture unit
 */
export function drawStampPreview(ctx, cx, cy, scale) {
  drawPictureAt(ctx, cx, cy, scale, currentPieceNumber());
}

/** Redraws the live preview in the sidebar: the copy's picture, whole. */
export function drawSidebarPreview() {
  const canvas = /** @type {HTMLCanvasElement|null} */ (
    document.getElementById("sidebar-stamp-canvas"));
  if (!canvas) return;
  const ctx = canvas.getContext("2d");
  const side = canvas.width;
  ctx.clearRect(0, 0, side, canvas.height);
  ctx.fillStyle = previewBackground;
  ctx.fillRect(0, 0, side, canvas.height);
  const c = side / 2;
  drawStampPreview(ctx, c, c, previewScale(side, stampPictureUnits().width));
}

// The picture's size in pixels at `side` pixels across the stamp's square.
function picturePixels(units, side) {
  const k = side / stampSquareUnits;
  return { width: Math.round(units.width * k), height: Math.round(units.height * k) };
}

function stampCanvas({ width, height }) {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  // Its pixels are read back: drawn in memory, the 800 px frame is read in
  // ~10 ms, where the accelerated canvas took 200 ms and more to give them.
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.clearRect(0, 0, width, height);
  return { canvas, ctx };
}

/**
 * The stamp for one number as the copies have it, on a canvas of its own,
 * transparent where nothing is drawn: `side` pixels across the stamp's square,
 * wider for a rectangle whose lines reach past it.
 * @param {number} number
 * @param {number} side  pixels
 * @returns {HTMLCanvasElement}
 */
export function drawStampImage(number, side) {
  const size = picturePixels(stampPictureUnits(), side);
  const { canvas, ctx } = stampCanvas(size);
  drawPictureAt(ctx, size.width / 2, size.height / 2, side / stampSquareUnits, number);
  return canvas;
}

/**
 * The stamp for one number as a PNG data URL, transparent where nothing is
 * drawn.
 * @param {number} number
 * @param {number} [side]  pixels across the stamp's square
 * @returns {string}
 */
export function renderStampImage(number, side = 200) {
  return drawStampImage(number, side).toDataURL("image/png");
}

/**
 * A run's stamp pictures, each made of two parts: the frame (the ring or
 * rectangle and its texts), drawn and read once for the whole run, and the
 * number, drawn alone and read only within its box. Drawn on the page, whose
 * fonts the previews have loaded, from the settings as they stand when the
 * maker is made; the frame with the first number, or when `frame()` asks.
 * The frame's size is the whole picture's: `side` pixels across the stamp's
 * square, wider for a rectangle whose lines reach past it.
 * @param {number} side  pixels
 * @returns {((number: number) => {frame: {key: string, width: number, height: number, rgba: Uint8ClampedArray},
 *   number: {x: number, y: number, width: number, height: number, rgba: Uint8ClampedArray}}) &
 *   {frame: () => {key: string, width: number, height: number, rgba: Uint8ClampedArray}}}
 */
export function stampImageMaker(side) {
  const s = { ...stampSettings };
  const circle = viewState.stampType === "circle";
  const size = picturePixels(stampPictureUnits(s, viewState.stampType), side);
  const scale = side / stampSquareUnits;
  // Drawing in picture units about the picture's centre.
  const begin = (ctx) => {
    ctx.setTransform(scale, 0, 0, scale, size.width / 2, size.height / 2);
    startPicture(ctx, s);
  };
  frameCount += 1;
  const key = `frame-${frameCount}`;
  let frame = null;
  let number = null;
  const frameOf = () => {
    if (!frame) {
      const drawn = stampCanvas(size);
      begin(drawn.ctx);
      drawFrameUnits(drawn.ctx, s, circle);
      frame = { key, ...size, rgba: drawn.ctx.getImageData(0, 0, size.width, size.height).data };
      // Its memory goes now rather than with the next collection.
      drawn.canvas.width = 0;
    }
    return frame;
  };
  const make = (n) => {
    const shared = frameOf();
    number ??= stampCanvas(size);
    const ctx = number.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, size.width, size.height);
    begin(ctx);
    const drawn = drawNumberUnits(ctx, s, circle, n);
    const box = inkBox(ctx, drawn, size, scale);
    const pixels = ctx.getImageData(box.x, box.y, box.width, box.height);
    return { frame: shared, number: { ...box, rgba: pixels.data } };
  };
  make.frame = frameOf;
  return make;
}

let frameCount = 0;

// What the frame's pixels depend on: every setting but the stamp's size on
// the page, the next number and the destination.
function frameSignature(side) {
  const { stampSizeMm, pieceNumber, destFolder, ...drawn } = stampSettings;
  return JSON.stringify([side, viewState.stampType, drawn]);
}

let ready = null;

/**
 * The picture maker for a run with the settings as they stand: the one made
 * before (its frame already drawn, and in the worker) while the settings the
 * frame depends on are the same.
 * @param {number} side  pixels
 * @returns {ReturnType<typeof stampImageMaker>}
 */
export function runStampPictures(side) {
  const signature = frameSignature(side);
  if (ready?.signature !== signature) ready = { signature, make: stampImageMaker(side) };
  return ready.make;
}

/**
 * The pixels a text drawn with the context's font and alignment covers.
 * @param {CanvasRenderingContext2D} ctx  drawing in picture units about the centre
 * @param {{text: string, x: number, y: number}} drawn  the text and its anchor, picture units
 * @param {{width: number, height: number}} size  the canvas's, pixels
 * @param {number} scale  pixels per picture unit
 */
function inkBox(ctx, { text, x, y }, size, scale) {
  const m = ctx.measureText(text);
  const ax = size.width / 2 + x * scale;
  const ay = size.height / 2 + y * scale;
  const margin = inkMarginUnits * scale;
  const within = (v, extent) => Math.max(0, Math.min(extent, v));
  const left = within(Math.floor(ax - (m.actualBoundingBoxLeft * scale) - margin), size.width);
  const top = within(Math.floor(ay - (m.actualBoundingBoxAscent * scale) - margin), size.height);
  const right = within(Math.ceil(ax + (m.actualBoundingBoxRight * scale) + margin), size.width);
  const bottom = within(Math.ceil(ay + (m.actualBoundingBoxDescent * scale) + margin), size.height);
  const width = Math.max(1, right - left);
  const height = Math.max(1, bottom - top);
  return { x: Math.min(left, size.width - width), y: Math.min(top, size.height - height), width, height };
}
