// Loads the page's real markup and styles, then exposes the drawing, viewer
// and notice modules to the tests (window.harness), without the start-up.

import * as pdfjs from "/page/node_modules/pdfjs-dist/build/pdf.mjs";
import * as state from "/page/src/state.js";
import * as stamp from "/page/src/stamp.js";
import * as viewer from "/page/src/viewer.js";
import * as notices from "/page/src/notices.js";
import * as documents from "/page/src/documents.js";

pdfjs.GlobalWorkerOptions.workerSrc = "/page/node_modules/pdfjs-dist/build/pdf.worker.mjs";
documents.useParser(pdfjs.getDocument);

// Markup inserted this way never runs its scripts: only the elements come over.
const markup = await (await fetch("/page/index.html")).text();
const doc = new DOMParser().parseFromString(markup, "text/html");
for (const script of doc.body.querySelectorAll("script")) script.remove();
document.body.replaceChildren(...doc.body.childNodes);

const consoleErrors = [];
const originalError = console.error;
console.error = (...args) => {
  consoleErrors.push(args.map(String).join(" "));
  originalError.apply(console, args);
};

async function openPdf(name) {
  return pdfjs.getDocument({ url: `/tests/fixtures/pdf/${name}` }).promise;
}

/** Makes a fixture the active file, shown from page 1, as the intake hands it over. */
async function showFixture(name, pieceNumber = 3) {
  const task = pdfjs.getDocument({ url: `/tests/fixtures/pdf/${name}` });
  const pdfDoc = await task.promise;
  const entry = { name, path: name, pageCount: pdfDoc.numPages, pieceNumber };
  state.viewState.files = [entry];
  viewer.keepShownDocument(entry, task);
  state.viewState.activeFile = entry;
  state.viewState.currentPage = 1;
  viewer.showViewer();
  await viewer.renderCurrentPage();
  return entry;
}

function loadImage(url) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = reject;
    img.src = url;
  });
}

/** RGBA pixels of an image (a data URL) or of a canvas (its id). */
async function pixelsOf(source) {
  let canvas;
  if (source.startsWith("data:")) {
    const img = await loadImage(source);
    canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    canvas.getContext("2d").drawImage(img, 0, 0);
  } else {
    canvas = document.getElementById(source);
  }
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  return { width: canvas.width, height: canvas.height, data };
}

function at(px, x, y) {
  const i = (y * px.width + x) * 4;
  return Array.from(px.data.slice(i, i + 4));
}

/** One row of pixels, [r, g, b, a] each. */
async function row(source, y) {
  const px = await pixelsOf(source);
  return Array.from({ length: px.width }, (_, x) => at(px, x, y));
}

/** One column of pixels. */
async function column(source, x) {
  const px = await pixelsOf(source);
  return Array.from({ length: px.height }, (_, y) => at(px, x, y));
}

/** Selected pixels, [[x, y], ...] → [[r, g, b, a], ...]. */
async function probe(source, points) {
  const px = await pixelsOf(source);
  return points.map(([x, y]) => at(px, x, y));
}

/**
 * The ink (pixels darker than mid grey with alpha above half) inside a box:
 * its count, horizontal and vertical centroid and extent. Pixels within
 * box.skip.tol of a circle of box.skip.radii about (box.skip.cx, box.skip.cy)
 * are left out, so the rings do not count as text.
 */
async function ink(source, box) {
  const px = await pixelsOf(source);
  const skip = box.skip;
  const onRing = (x, y) => {
    if (!skip) return false;
    const d = Math.hypot(x + 0.5 - skip.cx, y + 0.5 - skip.cy);
    return skip.radii.some((r) => Math.abs(d - r) <= skip.tol);
  };
  let n = 0, sx = 0, sy = 0, minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity;
  for (let y = box.y0; y < box.y1; y++) {
    for (let x = box.x0; x < box.x1; x++) {
      const [r, g, b, a] = at(px, x, y);
      if (onRing(x, y)) continue;
      if (a > 128 && r + g + b < 384) {
        n++; sx += x; sy += y;
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      }
    }
  }
  return n === 0 ? { n } : { n, cx: sx / n, cy: sy / n, minX, maxX, minY, maxY };
}

/** Text advance in a font, as the engine measures it. */
function measure(text, font) {
  const ctx = document.createElement("canvas").getContext("2d");
  ctx.font = font;
  return ctx.measureText(text).width;
}

/** Records when notices enter and leave the body. */
const noticeLog = [];
new MutationObserver((records) => {
  const now = performance.now();
  for (const rec of records) {
    for (const n of rec.addedNodes) {
      if (n.nodeType === 1 && n.parentNode === document.body && n.style.position === "fixed") {
        noticeLog.push({ text: n.textContent, id: n.id, added: now, removed: null, node: n });
      }
    }
    for (const n of rec.removedNodes) {
      const entry = noticeLog.find((e) => e.node === n && e.removed === null);
      if (entry) entry.removed = now;
    }
  }
}).observe(document.body, { childList: true });

function noticeTimes() {
  return noticeLog.map(({ text, id, added, removed }) => ({ text, id, added, removed }));
}

window.harness = {
  pdfjs, state, stamp, viewer, notices, consoleErrors,
  openPdf, showFixture, pixelsOf, row, column, probe, ink, measure, noticeTimes,
};
viewer.bindViewer();
stamp.drawSidebarPreview();
document.documentElement.dataset.harnessReady = "1";
