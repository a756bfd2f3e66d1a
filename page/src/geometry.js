// Pure arithmetic of the stamp's proportions and of the viewer. No DOM here,
// so node's test runner can check it directly.

import { pageRenderScale } from "./state.js";

export const zoomMin = 0.25;
export const zoomMax = 3;
export const zoomStep = 0.25;
export const wheelZoomPerUnit = 0.001;
/** pdf-viewer's horizontal padding, both sides together. */
export const viewerPadding = 48;
export const listWidthMin = 180;
export const listWidthMax = 500;

/** Side of the live preview's canvas is multiplied by this to give r. */
export const previewRadiusRatio = 0.38;
/** Stamp image: r of the circle as a share of the image side. */
export const imageRadiusRatio = 0.44;
/** Stamp image: the outline's line width as a share of the image side. */
export const imageLineRatio = 0.008;
/**
 * Stamp image: r of the rectangle as a share of the image side. The
 * rectangle is 2.5 r wide, so this makes it 0.88 of the side across, the
 * same share of the image that the circle's diameter takes.
 */
export const imageRectRadiusRatio = 0.88 / 2.5;

/**
 * The stamp is drawn in picture units: its square, the stamp size on paper,
 * is this many units across, and the copy's picture has one pixel per unit.
 * Every use draws these same lengths and font sizes, only scaled, so that
 * texts measure alike on screen and on paper at every size.
 */
export const stampSquareUnits = 800;
/** The circle's r in picture units. */
export const circleRadiusUnits = imageRadiusRatio * stampSquareUnits;
/** The rectangle's r in picture units. */
export const rectRadiusUnits = imageRectRadiusRatio * stampSquareUnits;
/** The rectangle's outline in picture units. */
export const rectOutlineUnits = imageLineRatio * stampSquareUnits;
/** Antialiasing and a synthesised bold reach a little past a text's measured ink. */
export const inkMarginUnits = 4;

/** Default fallbacks for texts left empty. */
export const defaultMention = "Pièce n°";
export const defaultFontList = "Arial, sans-serif";

/**
 * Whole pixels, halves rounded up.
 * @param {number} v
 * @returns {number}
 */
export function px(v) {
  return Math.round(v);
}

/**
 * A CSS font shorthand.
 * @param {number} size  whole pixels
 * @param {string} list  font-family list, empty for the fallback
 * @param {boolean} [bold]
 * @returns {string}
 */
export function fontShorthand(size, list, bold = false) {
  return `${bold ? "bold " : ""}${size}px ${list || defaultFontList}`;
}

/**
 * Lengths of the circular form for an outer radius r.
 * @param {number} r
 */
export function circleMetrics(r) {
  const f = 0.62 * r;
  return {
    f,
    lineWidth: Math.max(1.5, 0.028 * r),
    textRadius: (r + f) / 2,
    arcSize: px(0.21 * r),
    mentionSize: px(0.34 * f),
    mentionOffset: -0.06 * f,
    numberSize: px(0.52 * f),
    numberOffset: 0.05 * f,
  };
}

/**
 * Lengths of the rectangular form for a radius r and a number of lines.
 * @param {number} r
 * @param {number} lineCount
 */
export function rectMetrics(r, lineCount) {
  const h = 1.4 * r;
  return {
    w: 2.5 * r,
    h,
    pitch: h / (lineCount + 1),
    lastSize: px(0.32 * r),
    otherSize: px(0.26 * r),
  };
}

/**
 * The lines of the rectangle: upper text, lower text, then the mention with
 * the number. Empty texts are left out; the last line always stands.
 * @param {string} top
 * @param {string} bottom
 * @param {string} mention
 * @param {number} number
 * @returns {string[]}
 */
export function rectLines(top, bottom, mention, number) {
  const lines = [];
  if (top) lines.push(top);
  if (bottom) lines.push(bottom);
  lines.push(`${mention || defaultMention} ${number}`);
  return lines;
}

/**
 * The picture that holds the whole rectangular form, in picture units,
 * centred on the stamp's centre: the stamp's square, made wider where the
 * frame or a line reaches past it (a long line runs past the frame). The
 * lines stand within the frame's height, which the square holds.
 * @param {number} lineReach  how far the widest line's ink reaches left or
 *   right of the centre, in picture units
 * @returns {{width: number, height: number}}
 */
export function rectPictureUnits(lineReach) {
  const frameReach = (2.5 * rectRadiusUnits + rectOutlineUnits) / 2;
  const reach = Math.max(frameReach, lineReach) + inkMarginUnits;
  return { width: Math.max(stampSquareUnits, 2 * Math.ceil(reach)), height: stampSquareUnits };
}

/**
 * Pixels of stamp-canvas per picture unit for a stamp of `sidePt` points:
 * the page view shows the page at pageRenderScale pixels per point.
 * @param {number} sidePt
 * @returns {number}
 */
export function overlayScale(sidePt) {
  return (sidePt * pageRenderScale) / stampSquareUnits;
}

/**
 * Pixels per picture unit in the sidebar's square preview: the circle at
 * previewRadiusRatio of the side, smaller when the picture is too wide for
 * the canvas, so that the whole stamp shows.
 * @param {number} canvasSide
 * @param {number} pictureWidth  picture units
 * @returns {number}
 */
export function previewScale(canvasSide, pictureWidth) {
  return Math.min((previewRadiusRatio * canvasSide) / circleRadiusUnits, canvasSide / pictureWidth);
}

/**
 * @param {number} zoom
 * @returns {number}
 */
export function zoomIn(zoom) {
  return Math.min(zoomMax, zoom + zoomStep);
}

/**
 * @param {number} zoom
 * @returns {number}
 */
export function zoomOut(zoom) {
  return Math.max(zoomMin, zoom - zoomStep);
}

/**
 * Zoom after a wheel turn; a negative delta (turned away) zooms in.
 * @param {number} zoom
 * @param {number} deltaY
 * @returns {number}
 */
export function wheelZoom(zoom, deltaY) {
  return Math.max(zoomMin, Math.min(zoomMax, zoom - deltaY * wheelZoomPerUnit));
}

/**
 * Zoom that fits the page's width into the viewer, never above 1 and with
 * no lower bound. Answers null while there is no page width to fit.
 * @param {number} viewerWidth  pdf-viewer's inner width, padding included
 * @param {number} pageWidth    canvas-wrap's unscaled width
 * @returns {number|null}
 */
export function fitZoom(viewerWidth, pageWidth) {
  if (!(pageWidth > 0)) return null;
  return Math.min(1, (viewerWidth - viewerPadding) / pageWidth);
}

/**
 * @param {number} zoom
 * @returns {string}
 */
export function zoomLabel(zoom) {
  return `${Math.round(zoom * 100)}%`;
}

/**
 * Width of the side list for a pointer at x, given the content area's left edge.
 * @param {number} pointerX
 * @param {number} areaLeft
 * @returns {number}
 */
export function listWidth(pointerX, areaLeft) {
  return Math.max(listWidthMin, Math.min(listWidthMax, pointerX - areaLeft));
}

/**
 * The pointer's place as fractions of a box.
 * @param {number} x
 * @param {number} y
 * @param {{left: number, top: number, width: number, height: number}} box
 * @returns {{x: number, y: number}}
 */
export function pointerFraction(x, y, box) {
  return { x: (x - box.left) / box.width, y: (y - box.top) / box.height };
}
