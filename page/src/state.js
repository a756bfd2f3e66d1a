// The page's shared records. Every module reads and writes these same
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
 * @property {import("./documents.js").Fingerprint} [fingerprint]  the native file's content as
 *   listed: a run stamps it only while the file still holds that content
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

/**
 * What the page is busy with, which keeps a run from starting: a run, picks
 * and drops still being read, and the moment right after a run's end (the
 * second press of a double-click).
 * @typedef {object} Activity
 * @property {boolean} running
 * @property {number} intakes  picks and drops under way
 * @property {boolean} resting  a run has just ended
 */

/** @returns {Activity} */
function initialActivity() {
  return { running: false, intakes: 0, resting: false };
}

/** @type {Activity} */
export const activity = initialActivity();

/**
 * Why a press on btn-stamp would start no run, or null when it would.
 * @param {Activity} busy
 * @param {number} listed  files in the list
 * @returns {"empty" | "running" | "intake" | "resting" | null}
 */
export function stampBlocker(busy, listed) {
  if (busy.running) return "running";
  if (busy.intakes > 0) return "intake";
  if (busy.resting) return "resting";
  if (listed === 0) return "empty";
  return null;
}

/** Puts the records back to their initial values. */
export function resetState() {
  for (const key of Object.keys(viewState)) {
    delete viewState[key];
  }
  Object.assign(viewState, initialViewState());
  Object.assign(stampSettings, initialStampSettings());
  Object.assign(activity, initialActivity());
}
