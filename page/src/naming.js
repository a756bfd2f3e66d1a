// Output names and the stamp's place on a page: pure rules of the batch, kept
// free of the DOM so node's test runner checks them directly.

import { pointsPerMm } from "./state.js";
import { onWindows } from "./labels.js";
import { stampSquareUnits } from "./geometry.js";

/** Pixels across the stamp's square in the picture drawn for the copies. */
export const stampImageSize = stampSquareUnits;
/** Least distance in points between the stamp's picture and each page edge. */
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
 * Why an output name would not name a file of the destination folder, or
 * null: "separator" when it holds a path separator ("/", and on Windows "\\"
 * and ":", which names a drive or a stream of another file), so that it would
 * reach into another folder; "dots" when it, or what the pattern made of it
 * before ".pdf", is "." or "..".
 * @param {string} name  as formatOutputName gives it
 * @param {boolean} [windows]
 * @returns {"separator" | "dots" | null}
 */
export function outputNameProblem(name, windows = onWindows()) {
  const separator = windows ? /[\\/:]/ : /\//;
  if (separator.test(name)) return "separator";
  const dots = (part) => part === "." || part === "..";
  return dots(name) || dots(baseName(name)) ? "dots" : null;
}

/**
 * The first file of a run whose output name would not be a file of the
 * destination folder, each name built with the number the file would take;
 * null when every name is one. Both the pattern's own text and the files'
 * names count.
 * @param {string} pattern
 * @param {string[]} sourceNames  the run's files' display names, in order
 * @param {number} firstNumber
 * @param {boolean} [windows]
 * @param {Date} [now]
 * @returns {{problem: "separator" | "dots", name: string, source: string} | null}
 */
export function firstUnwritableName(pattern, sourceNames, firstNumber, windows = onWindows(), now = new Date()) {
  for (const [i, source] of sourceNames.entries()) {
    const name = formatOutputName(pattern, firstNumber + i, source, now);
    const problem = outputNameProblem(name, windows);
    if (problem) return { problem, name, source };
  }
  return null;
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
 * The name a source is written under in the destination: the pattern's, or
 * its twin when that would be the source itself.
 * @param {string} pattern
 * @param {number} number
 * @param {string} sourceName
 * @param {string | null | undefined} sourcePath
 * @param {string} dest
 * @returns {string}
 */
export function targetName(pattern, number, sourceName, sourcePath, dest) {
  const name = formatOutputName(pattern, number, sourceName);
  return joinPath(dest, name) === sourcePath ? twinName(name) : name;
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
 * The picture's size on paper, in points, for a stamp whose square is
 * `sidePt` points across.
 * @param {number} sidePt
 * @param {{width: number, height: number}} picture  pixels
 * @param {number} [squarePixels]  pixels across the square in that picture
 * @returns {{width: number, height: number}}
 */
export function pictureSizePt(sidePt, picture, squarePixels = stampImageSize) {
  const scale = sidePt / squarePixels;
  return { width: picture.width * scale, height: picture.height * scale };
}

/**
 * @typedef {object} PageGeometry
 * @property {{x: number, y: number, width: number, height: number}} box
 *   the visible box (crop box) in the page's unrotated user space
 * @property {number} rotation  the page's own rotation in degrees (clockwise on view)
 * @property {number} [userUnit]  points per user-space unit (1 unless the page says)
 */

/**
 * Where the stamp's picture goes on a page, so that the copy has it where the
 * page view shows it: the view shows the page's visible box turned by its own
 * rotation and at its true size (a page whose user unit is 2 points looks
 * twice as large as its box reads), and the stamp upright on it.
 *
 * `pos` is the stamp's centre as fractions of the page as shown, from its top
 * left. The picture keeps `stampMarginPt` from every edge shown; on a page too
 * small for that its left, or lower, edge lies at the margin.
 *
 * @param {PageGeometry} page
 * @param {{x: number, y: number}} pos
 * @param {{width: number, height: number}} size  the picture on paper, points
 * @returns {{x: number, y: number, width: number, height: number, rotate: number,
 *   shown: {x: number, y: number}}}  pdf-lib's drawImage anchor (the image's
 *   lower-left corner before its turn), size in user-space units and
 *   counter-clockwise turn in degrees; and the picture's centre on the page as
 *   shown, in points from its top left
 */
export function stampPlacement(page, pos, size) {
  const { box } = page;
  const unit = page.userUnit > 0 ? page.userUnit : 1;
  const r = normalRotation(page.rotation);
  const turned = r === 90 || r === 270;
  // The page as shown, in points.
  const shownW = (turned ? box.height : box.width) * unit;
  const shownH = (turned ? box.width : box.height) * unit;
  const m = stampMarginPt;
  const clamp = (v, extent, length) => Math.max(m, Math.min(extent - length - m, v));
  // The picture's centre in the page as shown, y up.
  const ca = clamp(pos.x * shownW - size.width / 2, shownW, size.width) + size.width / 2;
  const cb = clamp((1 - pos.y) * shownH - size.height / 2, shownH, size.height) + size.height / 2;
  const shown = { x: ca, y: shownH - cb };

  // The centre, from shown points back to the unrotated page's units.
  const sa = ca / unit;
  const sb = cb / unit;
  const W = box.width;
  const H = box.height;
  const centres = { 0: [sa, sb], 90: [W - sb, sa], 180: [W - sa, H - sb], 270: [sb, H - sa] };
  const [cx, cy] = centres[r];
  // The image turns counter-clockwise by r about its anchor, undoing the
  // page's turn on view; the anchor is set so that its centre lands on (cx, cy).
  const w = size.width / unit;
  const h = size.height / unit;
  const offsets = { 0: [w / 2, h / 2], 90: [-h / 2, w / 2], 180: [-w / 2, -h / 2], 270: [h / 2, -w / 2] };
  const [ox, oy] = offsets[r];
  return { x: box.x + cx - ox, y: box.y + cy - oy, width: w, height: h, rotate: r, shown };
}
