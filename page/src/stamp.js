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
  ctx.font = fontShorthand(m.numberSize, list, true);
  ctx.textBaseline = "top";
  ctx.fillText(String(number), cx, cy + m.numberOffset);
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
  const chars = text.split("");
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
  const s = stampSettings;
  const lines = rectLines(s.textTop, s.textBottom, s.textCenter, number);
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
  lines.forEach((line, k) => {
    const last = k === lines.length - 1;
    ctx.font = fontShorthand(last ? m.lastSize : m.otherSize, list, last);
    ctx.fillText(line, cx, y + m.pitch * (k + 1));
  });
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

/**
 * The stamp for one number as a PNG data URL of a square image, transparent
 * where nothing is drawn.
 * @param {number} number
 * @param {number} [side]  pixels
 * @returns {string}
 */
export function renderStampImage(number, side = 200) {
  const canvas = document.createElement("canvas");
  canvas.width = side;
  canvas.height = side;
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, side, side);
  ctx.strokeStyle = stampSettings.color;
  ctx.fillStyle = stampSettings.color;
  ctx.lineWidth = imageLineRatio * side;
  const c = side / 2;
  if (viewState.stampType === "circle") {
    drawCircleStampFor(ctx, c, c, imageRadiusRatio * side, number);
  } else {
    // The rectangle is wider than the circle for the same r: a smaller r
    // keeps the whole of it inside the image, as the previews show it.
    drawRectStamp(ctx, c, c, imageRectRadiusRatio * side, number);
  }
  return canvas.toDataURL("image/png");
}
