// Drawing of the exhibit stamp: live preview, page overlay and PNG image.

import { stampSettings, viewState } from "./state.js";
import {
  circleMetrics,
  defaultFontList,
  defaultMention,
  fontShorthand,
  imageLineRatio,
  imageRadiusRatio,
  imageRectRadiusRatio,
  previewRadiusRatio,
  rectLines,
  rectMetrics,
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

/**
 * The circular form with the current settings and the number on view.
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} cx
 * @param {number} cy
 * @param {number} r
 */
export function drawCirclePreview(ctx, cx, cy, r) {
  drawCircleStampWith(ctx, cx, cy, r, currentPieceNumber());
}

/**
 * The circular form with the current settings and a given number, in a
 * saved state of the context.
 * @param {CanvasRenderingContext2D} ctx
 * @param {number} cx
 * @param {number} cy
 * @param {number} r
 * @param {number} number
 */
export function drawCircleStampFor(ctx, cx, cy, r, number) {
  ctx.save();
  drawCircleStampWith(ctx, cx, cy, r, number);
  ctx.restore();
}

function drawCircleStampWith(ctx, cx, cy, r, number) {
  const s = stampSettings;
  drawCircleStamp(
    ctx, cx, cy, r, number, s.color, s.textTop, s.textBottom, s.textCenter, s.font,
    s.fillOuter, s.fillInner,
  );
}

/** Redraws the live preview in the sidebar. */
export function drawSidebarPreview() {
  const canvas = /** @type {HTMLCanvasElement|null} */ (
    document.getElementById("sidebar-stamp-canvas"));
  if (!canvas) return;
  const ctx = canvas.getContext("2d");
  const side = canvas.width;
  ctx.clearRect(0, 0, side, canvas.height);
  ctx.fillStyle = previewBackground;
  ctx.fillRect(0, 0, side, canvas.height);
  ctx.save();
  ctx.strokeStyle = stampSettings.color;
  ctx.fillStyle = stampSettings.color;
  ctx.lineWidth = 1.5;
  const c = side / 2;
  const r = previewRadiusRatio * side;
  if (viewState.stampType === "circle") {
    drawCirclePreview(ctx, c, c, r);
  } else {
    drawRectStamp(ctx, c, c, r, currentPieceNumber());
  }
  ctx.restore();
}

function stampCanvas(side) {
  const canvas = document.createElement("canvas");
  canvas.width = side;
  canvas.height = side;
  // Its pixels are read back: drawn in memory, the 800 px frame is read in
  // ~10 ms, where the accelerated canvas took 200 ms and more to give them.
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  ctx.clearRect(0, 0, side, side);
  return { canvas, ctx };
}

// The colours and line width every part of the image starts from.
function startImage(ctx, side, s = stampSettings) {
  ctx.strokeStyle = s.color;
  ctx.fillStyle = s.color;
  ctx.lineWidth = imageLineRatio * side;
}

/**
 * The stamp for one number on a square canvas of its own, transparent where
 * nothing is drawn.
 * @param {number} number
 * @param {number} side  pixels
 * @returns {HTMLCanvasElement}
 */
export function drawStampImage(number, side) {
  const { canvas, ctx } = stampCanvas(side);
  startImage(ctx, side);
  const c = side / 2;
  if (viewState.stampType === "circle") {
    drawCircleStampFor(ctx, c, c, imageRadiusRatio * side, number);
  } else {
    // The rectangle is wider than the circle for the same r: a smaller r
    // keeps the whole of it inside the image, as the previews show it.
    drawRectStamp(ctx, c, c, imageRectRadiusRatio * side, number);
  }
  return canvas;
}

/**
 * The stamp for one number as a PNG data URL of a square image, transparent
 * where nothing is drawn.
 * @param {number} number
 * @param {number} [side]  pixels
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
 * @param {number} side  pixels
 * @returns {((number: number) => {frame: {key: string, width: number, height: number, rgba: Uint8ClampedArray},
 *   number: {x: number, y: number, width: number, height: number, rgba: Uint8ClampedArray}}) &
 *   {frame: () => {key: string, width: number, height: number, rgba: Uint8ClampedArray}}}
 */
export function stampImageMaker(side) {
  const s = { ...stampSettings };
  const circle = viewState.stampType === "circle";
  const c = side / 2;
  const r = (circle ? imageRadiusRatio : imageRectRadiusRatio) * side;
  frameCount += 1;
  const key = `frame-${frameCount}`;
  let frame = null;
  let number = null;
  const frameOf = () => {
    if (!frame) {
      const drawn = stampCanvas(side);
      startImage(drawn.ctx, side, s);
      if (circle) {
        drawCircleFrame(drawn.ctx, c, c, r, s.color, s.textTop, s.textBottom, s.textCenter, s.font,
          s.fillOuter, s.fillInner);
      } else {
        drawRectFrame(drawn.ctx, c, c, r, s);
      }
      frame = { key, width: side, height: side, rgba: drawn.ctx.getImageData(0, 0, side, side).data };
      // Its memory goes now rather than with the next collection.
      drawn.canvas.width = 0;
    }
    return frame;
  };
  const make = (n) => {
    const shared = frameOf();
    number ??= stampCanvas(side);
    const ctx = number.ctx;
    ctx.clearRect(0, 0, side, side);
    startImage(ctx, side, s);
    const drawn = circle ? drawCircleNumber(ctx, c, c, r, n, s.color, s.font) : drawRectNumberLine(ctx, c, c, r, n, s);
    const box = inkBox(ctx, drawn, side);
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

// Antialiasing and a synthesised bold reach a little past a text's measured ink.
const inkMargin = 4;

/**
 * The pixels a text drawn with the context's font and alignment covers.
 * @param {CanvasRenderingContext2D} ctx
 * @param {{text: string, x: number, y: number}} drawn  the text and its anchor
 * @param {number} side  the canvas's side
 */
function inkBox(ctx, { text, x, y }, side) {
  const m = ctx.measureText(text);
  const clamp = (v) => Math.max(0, Math.min(side, v));
  const left = clamp(Math.floor(x - m.actualBoundingBoxLeft - inkMargin));
  const top = clamp(Math.floor(y - m.actualBoundingBoxAscent - inkMargin));
  const right = clamp(Math.ceil(x + m.actualBoundingBoxRight + inkMargin));
  const bottom = clamp(Math.ceil(y + m.actualBoundingBoxDescent + inkMargin));
  const width = Math.max(1, right - left);
  const height = Math.max(1, bottom - top);
  return { x: Math.min(left, side - width), y: Math.min(top, side - height), width, height };
}
