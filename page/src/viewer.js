// The page view: the active file's page at scale 1.5 with the stamp overlay,
// zoom, placement of the stamp, the side list's width and the two layouts.

import { pageRenderScale, stampSettings, viewState } from "./state.js";
import {
  fitZoom,
  listWidth,
  overlayScale,
  pointerFraction,
  wheelZoom,
  zoomIn,
  zoomLabel,
  zoomOut,
} from "./geometry.js";
import { drawSidebarPreview, drawStampPreview, stampPictureUnits } from "./stamp.js";
import { pictureSizePt, stampPlacement, stampSidePt } from "./naming.js";
import { bytesToParse, parseDocument } from "./documents.js";
import { FileProblem, previewFailureText, reasons } from "./outcomes.js";
import { showErrorBanner } from "./notices.js";

const $ = (id) => document.getElementById(id);

// Each render gets a number; a render that finds a newer number after one of
// its waits gives up, so the view ends on the last page asked for.
let renderSeq = 0;
/** @type {{cancel: () => void} | null} */
let runningTask = null;
/**
 * The page on the canvases, as the placement reads it.
 * @type {import("./naming.js").PageGeometry | null}
 */
let shownPage = null;

function setCanvasSize(width, height) {
  for (const id of ["pdf-canvas", "stamp-canvas"]) {
    const canvas = $(id);
    canvas.width = width;
    canvas.height = height;
  }
}

// A page that cannot be shown leaves a blank page of the size on view.
function showBlankPage() {
  const canvas = $("pdf-canvas");
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const overlay = $("stamp-canvas");
  overlay.getContext("2d").clearRect(0, 0, overlay.width, overlay.height);
}

function isCancellation(err) {
  return err && err.name === "RenderingCancelledException";
}

// The one parsed document the page keeps: the shown file's. A parsed file
// weighs many times its size in pdf.js's worker, so the other entries hold
// none and the shown one is parsed again when it comes on view.
/** @type {{file: import("./state.js").FileEntry, task: import("./documents.js").LoadingTask | null, done: Promise<any>} | null} */
let held = null;

function letGoOfHeld() {
  held?.task?.destroy();
  held = null;
}

/**
 * Makes an already parsed document (the intake's) the shown file's, letting
 * go of the one held before.
 * @param {import("./state.js").FileEntry} file
 * @param {import("./documents.js").LoadingTask} task
 */
export function keepShownDocument(file, task) {
  letGoOfHeld();
  held = { file, task, done: task.promise };
}

/** Nothing is on view any more: stops any render and lets go of the document. */
export function forgetShownDocument() {
  renderSeq += 1;
  runningTask?.cancel();
  runningTask = null;
  letGoOfHeld();
}

/**
 * The shown file's document, parsed again unless held; asking for another
 * file lets go of the one held. Fails with the reason the user reads.
 * @param {import("./state.js").FileEntry} file
 * @returns {Promise<any>}
 */
function documentOf(file) {
  if (held?.file === file) return held.done;
  letGoOfHeld();
  const slot = { file, task: null, done: null };
  slot.done = (async () => {
    const bytes = await bytesToParse(file);
    // Another file was asked for during the read: nothing to parse.
    if (held !== slot) throw new Error("no longer on view");
    const parsed = parseDocument(bytes);
    slot.task = parsed.task;
    const pdfDoc = await parsed.done;
    // Changed on disk since it was added: its pages are not the ones listed.
    if (pdfDoc.numPages !== file.pageCount) throw new FileProblem(reasons.changed);
    return pdfDoc;
  })();
  held = slot;
  return slot.done;
}

// The shown file cannot be opened again: a blank page, and the user is told.
function showUnopenable(file, pageInfo, error) {
  console.error("the shown file could not be opened again", file.name, error?.cause ?? error);
  if (held?.file === file) letGoOfHeld();
  showBlankPage();
  $("page-info").textContent = pageInfo;
  showErrorBanner(previewFailureText(file.name, error instanceof FileProblem ? error.reason : reasons.unexpected));
}

/**
 * Draws page `currentPage` of the active file, then the overlay. A render
 * asked for while another draws cancels the older one.
 * @returns {Promise<void>}
 */
export async function renderCurrentPage() {
  const file = viewState.activeFile;
  if (!file) return;
  const seq = ++renderSeq;
  if (runningTask) {
    runningTask.cancel();
    runningTask = null;
  }
  const pageNumber = viewState.currentPage;
  const pageInfo = `${pageNumber} / ${file.pageCount}`;

  const opening = documentOf(file);
  let pdfDoc;
  try {
    pdfDoc = await opening;
  } catch (err) {
    if (seq === renderSeq) showUnopenable(file, pageInfo, err);
    return;
  }
  if (seq !== renderSeq) return;

  let page;
  try {
    page = await pdfDoc.getPage(pageNumber);
  } catch (err) {
    if (seq !== renderSeq) return;
    console.error(`page ${pageNumber} could not be loaded`, err);
    showBlankPage();
    $("page-info").textContent = pageInfo;
    return;
  }
  if (seq !== renderSeq) return;

  const viewport = page.getViewport({ scale: pageRenderScale });
  setCanvasSize(Math.floor(viewport.width), Math.floor(viewport.height));
  shownPage = geometryOf(page);
  const wrap = $("canvas-wrap");
  wrap.style.width = `${viewport.width}px`;
  wrap.style.height = `${viewport.height}px`;
  sizeToZoom();

  const task = page.render({ canvasContext: $("pdf-canvas").getContext("2d"), viewport });
  runningTask = task;
  try {
    await task.promise;
  } catch (err) {
    if (isCancellation(err) || seq !== renderSeq) return;
    console.error(`page ${pageNumber} could not be drawn`, err);
    showBlankPage();
    $("page-info").textContent = pageInfo;
    return;
  } finally {
    if (runningTask === task) runningTask = null;
  }
  if (seq !== renderSeq) return;
  $("page-info").textContent = pageInfo;
  redrawStampOverlay();
}

// What pdf.js tells of a page's place and size: its visible box, its turn (a
// quarter turn or none) and its user unit, which its viewports take in.
function geometryOf(page) {
  const [x0, y0, x1, y1] = page.view;
  return { box: { x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, rotation: page.rotate, userUnit: page.userUnit };
}

/**
 * Clears the overlay and, with an active file, draws the stamp where the copy
 * will have it: at stampPos, kept inside the page's margin, at the scale of
 * the page.
 */
export function redrawStampOverlay() {
  const canvas = $("stamp-canvas");
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!viewState.activeFile) return;
  const page = shownPage ?? {
    box: { x: 0, y: 0, width: canvas.width / pageRenderScale, height: canvas.height / pageRenderScale },
    rotation: 0,
  };
  const side = stampSidePt(stampSettings.stampSizeMm);
  const place = stampPlacement(page, viewState.stampPos, pictureSizePt(side, stampPictureUnits()));
  // pdf.js draws a point of the page, whatever its user unit, at pageRenderScale pixels.
  drawStampPreview(ctx, place.shown.x * pageRenderScale, place.shown.y * pageRenderScale, overlayScale(side));
}

// The page keeps its drawn size and is scaled for the zoom; the sizer holds
// the scaled size, which is what the viewer scrolls over.
function sizeToZoom() {
  const wrap = $("canvas-wrap");
  const sizer = $("canvas-sizer");
  sizer.style.width = `${(parseFloat(wrap.style.width) || 0) * viewState.zoom}px`;
  sizer.style.height = `${(parseFloat(wrap.style.height) || 0) * viewState.zoom}px`;
}

/** Applies `zoom` to canvas-wrap and zoom-label. */
export function applyZoom() {
  const wrap = $("canvas-wrap");
  wrap.style.transformOrigin = "top left";
  wrap.style.transform = `scale(${viewState.zoom})`;
  sizeToZoom();
  $("zoom-label").textContent = zoomLabel(viewState.zoom);
}

/** Fits the page's width into the viewer, never above 1. */
export function zoomToFit() {
  const viewer = $("pdf-viewer");
  const zoom = fitZoom(viewer.clientWidth, parseFloat($("canvas-wrap").style.width));
  // Nothing drawn yet: there is no width to fit.
  if (zoom === null) return;
  viewState.zoom = zoom;
  applyZoom();
}

/**
 * Puts the stamp's centre under the pointer, as fractions of the page's box
 * on screen (after the zoom), so the same point gives the same fractions at
 * every zoom.
 * @param {MouseEvent} event
 */
export function moveStampToPointer(event) {
  const box = $("canvas-wrap").getBoundingClientRect();
  viewState.stampPos = pointerFraction(event.clientX, event.clientY, box);
}

/** Main area in viewer layout. */
export function showViewer() {
  $("drop-zone").style.display = "none";
  $("pdf-viewer").style.display = "flex";
  $("toolbar").style.display = "flex";
  $("content-area").style.display = "flex";
}

/** Main area in drop-zone layout. */
export function showDropZone() {
  $("drop-zone").style.display = "flex";
  $("pdf-viewer").style.display = "none";
  $("toolbar").style.display = "none";
  $("content-area").style.display = "none";
  $("pieces-bar").style.display = "none";
}

function onStampPointer(event) {
  moveStampToPointer(event);
  drawSidebarPreview();
  redrawStampOverlay();
}

/** Binds the page view's controls; the zoom starts at 1. */
export function bindViewer() {
  viewState.zoom = 1;

  const handle = $("resize-handle");
  const bar = $("pieces-bar");
  let resizing = false;
  handle.addEventListener("mousedown", (event) => {
    resizing = true;
    handle.classList.add("dragging");
    event.preventDefault();
  });
  document.addEventListener("mousemove", (event) => {
    if (!resizing) return;
    const w = listWidth(event.clientX, $("content-area").getBoundingClientRect().left);
    bar.style.width = `${w}px`;
    bar.style.minWidth = `${w}px`;
  });
  document.addEventListener("mouseup", () => {
    if (!resizing) return;
    resizing = false;
    handle.classList.remove("dragging");
  });

  $("btn-prev").addEventListener("click", () => {
    if (viewState.currentPage > 1) {
      viewState.currentPage -= 1;
      renderCurrentPage();
    }
  });
  $("btn-next").addEventListener("click", () => {
    const file = viewState.activeFile;
    if (file && viewState.currentPage < file.pageCount) {
      viewState.currentPage += 1;
      renderCurrentPage();
    }
  });
  $("btn-zoom-in").addEventListener("click", () => {
    viewState.zoom = zoomIn(viewState.zoom);
    applyZoom();
  });
  $("btn-zoom-out").addEventListener("click", () => {
    viewState.zoom = zoomOut(viewState.zoom);
    applyZoom();
  });
  $("btn-zoom-fit").addEventListener("click", zoomToFit);
  $("pdf-viewer").addEventListener(
    "wheel",
    (event) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      viewState.zoom = wheelZoom(viewState.zoom, event.deltaY);
      applyZoom();
    },
    { passive: false },
  );

  const wrap = $("canvas-wrap");
  wrap.addEventListener("mousedown", (event) => {
    viewState.dragging = true;
    onStampPointer(event);
  });
  wrap.addEventListener("mousemove", (event) => {
    if (viewState.dragging) onStampPointer(event);
  });
  wrap.addEventListener("mouseup", () => {
    viewState.dragging = false;
  });
  wrap.addEventListener("mouseleave", () => {
    viewState.dragging = false;
  });
}
