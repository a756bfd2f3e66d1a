// Output names and the stamp's place on a page: pure rules of the batch, kept
// free of the DOM so node's test runner checks them directly.

import { pointsPerMm } from "./state.js";
import { onWindows } from "./labels.js";

/** Side in pixels of the stamp image drawn for each file. */
export const stampImageSize = 800;
/** Least distance in points between the stamp and each page edge. */
export const stampMarginPt = 10;

const pdfEnding = /\.pdf$/i;
const widthPlaceholder = /\{n:(\d+)d\}/g;

/**
 * A display name without its final ".pdf", in any letter case.
 * @param {string} name
 * @returns {string}
 */
export function baseName(name) {
  return name.replace(pdfEnding, "");
}

/**
 * The UTC date as YYYY-MM-DD.
 * @param {Date} date
 * @returns {string}
 */
export function utcDate(date) {
  const y = String(date.getUTCFullYear()).padStart(4, "0");
  const m = String(date.getUTCMonth() + 1).padStart(2, "0");
  const d = String(date.getUTCDate()).padStart(2, "0");
  return `${y}-${m}-${d}`;
}

/**
 * The output file name for one file: the pattern's placeholders replaced in
 * four passes ({n:<w>d}, {n}, {nom}, {date}), then ".pdf".
 * @param {string} pattern
 * @param {number} number
 * @param {string} sourceName  the file's display name
 * @param {Date} [now]  read once, for {date}
 * @returns {string}
 */
export function formatOutputName(pattern, number, sourceName, now = new Date()) {
  const digits = String(number);
  const date = utcDate(now);
  const base = baseName(sourceName);
  // Replacement functions, not strings: a "$&" or "$1" in a file name must
  // come through as typed.
  let text = pattern.replace(widthPlaceholder, (_, width) => digits.padStart(Number.parseInt(width, 10), "0"));
  text = text.replaceAll("{n}", () => digits);
  text = text.replaceAll("{nom}", () => base);
  text = text.replaceAll("{date}", () => date);
  return `${text}.pdf`;
}

/**
 * The name written beside a source that lies in the destination folder under
 * the very name the pattern gives.
 * @param {string} name  ends in ".pdf"
 * @returns {string}
 */
export function twinName(name) {
  return name.replace(pdfEnding, " (tamponné).pdf");
}

/**
 * A file's path in a folder, with the platform's separator. A folder that
 * already ends in a separator (the root) gets no second one.
 * @param {string} folder
 * @param {string} name
 * @param {boolean} [windows]
 * @returns {string}
 */
export function joinPath(folder, name, windows = onWindows()) {
  const sep = windows ? "\\" : "/";
  const ends = windows ? /[\\/]$/ : /\/$/;
  return ends.test(folder) ? folder + name : folder + sep + name;
}

/**
 * The pattern a choice of pattern-select stands for: its value, or the custom
 * field's text for "custom".
 * @param {string} choice
 * @param {string} customText
 * @returns {string}
 */
export function patternForChoice(choice, customText) {
  return choice === "custom" ? customText : choice;
}

/**
 * The stamp's side on the page in whole points.
 * @param {number} sizeMm
 * @returns {number}
 */
export function stampSidePt(sizeMm) {
  return Math.round(sizeMm * pointsPerMm);
}

function normalRotation(angle) {
  const r = ((Math.round(angle) % 360) + 360) % 360;
  return r === 90 || r === 180 || r === 270 ? r : 0;
}

/**
 * Where the stamp image goes on a first page, so that it lands where the
 * preview showed it: the preview shows the page's visible box (crop box)
 * turned by the page's own rotation, and the stamp upright on it.
 *
 * `pos` is the stamp's centre as fractions of the page as shown, from its top
 * left. The square keeps `stampMarginPt` from every edge shown; on a page too
 * small for that its left, or lower, edge lies at the margin.
 *
 * @param {{x: number, y: number, width: number, height: number}} box
 *   the visible box in the page's unrotated user space
 * @param {number} rotation  the page's rotation in degrees (clockwise on view)
 * @param {{x: number, y: number}} pos
 * @param {number} side  points
 * @returns {{x: number, y: number, rotate: number}}  pdf-lib's drawImage
 *   anchor (the image's lower-left corner before its turn) and its
 *   counter-clockwise turn in degrees
 */
export function stampPlacement(box, rotation, pos, side) {
  const r = normalRotation(rotation);
  const turned = r === 90 || r === 270;
  const shownW = turned ? box.height : box.width;
  const shownH = turned ? box.width : box.height;
  const m = stampMarginPt;
  const clamp = (v, extent) => Math.max(m, Math.min(extent - side - m, v));
  // Lower-left corner in the page as shown, y up.
  const a = clamp(pos.x * shownW - side / 2, shownW);
  const b = clamp((1 - pos.y) * shownH - side / 2, shownH);
  if (r === 0) return { x: box.x + a, y: box.y + b, rotate: 0 };

  // The square's centre, from shown coordinates back to the unrotated page.
  const ca = a + side / 2;
  const cb = b + side / 2;
  const W = box.width;
  const H = box.height;
  let cx;
  let cy;
  if (r === 90) {
    cx = W - cb;
    cy = ca;
  } else if (r === 180) {
    cx = W - ca;
    cy = H - cb;
  } else {
    cx = cb;
    cy = H - ca;
  }
  // The image turns counter-clockwise by r about its anchor, undoing the
  // page's turn on view; the anchor is set so that its centre lands on (cx, cy).
  const h = side / 2;
  const offsets = { 90: [-h, h], 180: [-h, -h], 270: [h, -h] };
  const [ox, oy] = offsets[r];
  return { x: box.x + cx - ox, y: box.y + cy - oy, rotate: r };
}
