// The page's two shared records. Every module reads and writes these same
// objects, so they are reset in place rather than replaced.

/** Canvas pixels per PDF point on the page view. */
export const pageRenderScale = 1.5;

/** PDF points per millimetre, as the stamping has always counted them. */
export const pointsPerMm = 2.835;

/**
 * @typedef {{x: number, y: number}} StampPosition
 *   The stamp's centre as fractions of the page's width and height,
 *   measured from the top-left corner.
 */

/**
 * @typedef {object} FileEntry
 * @property {string} name
 * @property {string} path
 * @property {number} pageCount    read at intake; the page view holds the shown file's document
 * @property {Uint8Array} [blob]   bytes of a file taken in by the page itself (they cannot be read again)
 * @property {number} [pieceNumber]
 * @property {import("./outcomes.js").FileOutcome} [outcome]  what the last run did with it
 */

/**
 * @typedef {object} ViewState
 * @property {FileEntry[]} files
 * @property {FileEntry|null} activeFile
 * @property {number} currentPage
 * @property {StampPosition} stampPos
 * @property {boolean} dragging
 * @property {"circle"|"rect"} stampType
 * @property {string} position
 * @property {number} zoom
 */

/**
 * @typedef {object} StampSettings
 * @property {string} textTop
 * @property {string} textBottom
 * @property {string} textCenter
 * @property {string} color
 * @property {string} font
 * @property {boolean} fillOuter
 * @property {boolean} fillInner
 * @property {boolean} fillRect
 * @property {number} stampSizeMm
 * @property {number} pieceNumber
 * @property {string|null} destFolder
 */

/** @returns {ViewState} */
function initialViewState() {
  return {
    files: [],
    activeFile: null,
    currentPage: 1,
    stampPos: { x: 0.78, y: 0.08 },
    dragging: false,
    stampType: "circle",
    position: "top-right",
    zoom: 1,
  };
}

/** @returns {StampSettings} */
function initialStampSettings() {
  return {
    textTop: "Ilse VORANT",
    textBottom: "Avocate",
    textCenter: "Pièce n°",
    color: "#000000",
    font: "Arial, Helvetica, sans-serif",
    fillOuter: true,
    fillInner: true,
    fillRect: true,
    stampSizeMm: 38,
    pieceNumber: 1,
    destFolder: null,
  };
}

/** @type {ViewState} */
export const viewState = initialViewState();

/** @type {StampSettings} */
export const stampSettings = initialStampSettings();

/** Puts both records back to their initial values. */
export function resetState() {
  for (const key of Object.keys(viewState)) {
    delete viewState[key];
  }
  Object.assign(viewState, initialViewState());
  Object.assign(stampSettings, initialStampSettings());
}
