// The page view: the active file's page at scale 1.5 with the stamp overlay,
// zoom, placement of the stamp, the side list's width and the two layouts.

import { pageRenderScale, stampSettings, viewState } from "./state.js";
import {
  fitZoom,
  listWidth,
  overlayRadius,
  pointerFraction,
  wheelZoom,
  zoomIn,
  zoomLabel,
  zoomOut,
} from "./geometry.js";
import { currentPieceNumber, drawCirclePreview, drawRectStamp, drawSidebarPreview } from "./stamp.js";

const $ = (id) => document.getElementById(id);

// Each render gets a number; a render that finds a newer number after one of
// its waits gives up, so the view ends on the last page asked for.
let renderSeq = 0;
/** @type {{cancel: () => void} | null} */
let runningTask = null;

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

  let page;
  try {
    page = await file.pdfDoc.getPage(pageNumber);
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
  const wrap = $("canvas-wrap");
  wrap.style.width = `${viewport.width}px`;
  wrap.style.height = `${viewport.height}px`;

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

/** Clears the overlay and, with an active file, draws the stamp at stampPos. */
export function redrawStampOverlay() {
  const canvas = $("stamp-canvas");
  const ctx = canvas.getContext("2d");
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  if (!viewState.activeFile) return;
  const cx = viewState.stampPos.x * canvas.width;
  const cy = viewState.stampPos.y * canvas.height;
  const r = overlayRadius(stampSettings.stampSizeMm);
  ctx.save();
  ctx.strokeStyle = stampSettings.color;
  ctx.fillStyle = stampSettings.color;
  ctx.lineWidth = 1.5;
  if (viewState.stampType === "circle") {
    drawCirclePreview(ctx, cx, cy, r);
  } else {
    drawRectStamp(ctx, cx, cy, r, currentPieceNumber());
  }
  ctx.restore();
}

/** Applies `zoom` to canvas-wrap and zoom-label. */
export function applyZoom() {
  const wrap = $("canvas-wrap");
  wrap.style.transformOrigin = "top center";
  wrap.style.transform = `scale(${viewState.zoom})`;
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
