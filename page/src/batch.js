// Batch stamping: the output-name pattern, the stamp on each file's first
// page, and the run over the list into the destination folder.

import { stampSettings, viewState } from "./state.js";
import { drawSidebarPreview, renderStampImage } from "./stamp.js";
import { openFolder, readFileBytes, writeFileBytes } from "./services.js";
import { showErrorBanner, showSuccessToast } from "./notices.js";
import {
  formatOutputName, joinPath, patternForChoice, stampImageSize, stampPlacement, stampSidePt, twinName,
} from "./naming.js";

/**
 * One processed file of a run.
 * @typedef {{name: string, ok: boolean, error?: string}} StampResult
 */

/** The pattern the next file's name is built from. */
export let outputPattern = "Pièce n°{n:03d}";

// How long a download's object address lives: the download reads the blob
// after the click returns, so releasing it at once could lose the file.
const downloadUrlLifetimeMs = 60_000;

const $ = (id) => document.getElementById(id);

/**
 * Follows a change of pattern-select.
 * @param {string} choice
 */
export function onPatternChange(choice) {
  $("custom-pattern-wrap").style.display = choice === "custom" ? "block" : "none";
  outputPattern = patternForChoice(choice, $("output-pattern").value);
}

/**
 * Binds the output-name controls and starts from a pattern.
 * @param {string} initial
 */
export function bindOutputPattern(initial) {
  outputPattern = initial;
  $("pattern-select").addEventListener("change", (event) => onPatternChange(event.target.value));
  $("output-pattern").addEventListener("input", (event) => {
    outputPattern = event.target.value;
  });
}

function dataUrlBytes(url) {
  const text = atob(url.slice(url.indexOf(",") + 1));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

/**
 * The document with the stamp for `number` on its first page, placed where
 * the preview shows it.
 * @param {Uint8Array} content  left unchanged
 * @param {number} number
 * @returns {Promise<Uint8Array>}
 */
export async function stampPdf(content, number) {
  const { PDFDocument, degrees } = globalThis.PDFLib;
  const side = stampSidePt(stampSettings.stampSizeMm);
  const doc = await PDFDocument.load(content);
  const image = await doc.embedPng(dataUrlBytes(renderStampImage(number, stampImageSize)));
  const page = doc.getPages()[0];
  if (!page) throw new Error("the document has no page");
  const box = page.getCropBox();
  const place = stampPlacement(box, page.getRotation().angle, viewState.stampPos, side);
  page.drawImage(image, {
    x: place.x, y: place.y, width: side, height: side, rotate: degrees(place.rotate),
  });
  return doc.save();
}

/**
 * Offers bytes as a browser download under a name.
 * @param {Uint8Array} bytes
 * @param {string} name
 */
export function offerDownload(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), downloadUrlLifetimeMs);
}

/**
 * Whether a failed existence probe proves that nothing lies at the target.
 * Only a missing file, or a path the file service refuses (then the write is
 * refused too and ends as a download), counts as free: an existing file that
 * merely could not be read must not be replaced.
 * @param {unknown} error
 * @returns {boolean}
 */
export function probeFoundNothing(error) {
  const text = String(error instanceof Error ? error.message : error);
  return /No such file or directory|^forbidden path: |not allowed/i.test(text);
}

function setProgress(label, fraction) {
  $("progress-label").textContent = label;
  $("progress-fill").style.width = `${fraction * 100}%`;
}

function hideOverlay() {
  $("progress-overlay").style.display = "none";
}

let running = false;

/** Stamps every listed file into the destination folder. */
export async function runBatch() {
  // One run at a time: a second would hand out the same numbers.
  if (running || viewState.files.length === 0) return;
  running = true;
  try {
    await stampAll([...viewState.files]);
  } finally {
    running = false;
  }
}

async function stampAll(files) {
  $("progress-overlay").style.display = "flex";
  $("progress-fill").style.width = "0%";
  const n = files.length;
  let number = stampSettings.pieceNumber;
  /** @type {StampResult[]} */
  const results = [];

  for (const [k, file] of files.entries()) {
    const i = k + 1;
    setProgress(`${file.name} (${i}/${n})`, i / n);
    let name = file.name;
    try {
      const content = file.blob ?? (await readFileBytes(file.path));
      name = formatOutputName(outputPattern, number, file.name);
      let target = joinPath(stampSettings.destFolder, name);
      if (target === file.path) {
        name = twinName(name);
        target = joinPath(stampSettings.destFolder, name);
      }

      let taken = true;
      try {
        await readFileBytes(target);
      } catch (error) {
        taken = !probeFoundNothing(error);
        if (taken) console.error("existence probe failed on a file that is there", target, error);
      }
      if (taken) {
        results.push({ name, ok: false, error: `Le fichier "${name}" existe déjà dans le dossier de destination.` });
        hideOverlay();
        showErrorBanner(`"${name}" existe déjà. Renommez le fichier ou changez le numéro de départ.`);
        return;
      }

      const stamped = await stampPdf(content, number);
      try {
        await writeFileBytes(target, stamped);
      } catch (error) {
        console.error("write refused, offered as a download", target, error);
        // The stamped copy, not the source: the download stands for the file.
        offerDownload(stamped, name);
      }
      results.push({ name, ok: true });
      number += 1;
    } catch (error) {
      console.error("stamp error", file.name, error);
      results.push({ name: file.name, ok: false, error: String(error?.message ?? error) });
    }
  }

  stampSettings.pieceNumber = number;
  $("piece-number").value = String(number);
  drawSidebarPreview();
  hideOverlay();

  const failed = results.filter((r) => !r.ok);
  if (failed.length === 0) {
    const done = `✅ ${n} fichier(s) traité(s)`;
    $("progress-label").textContent = done;
    showSuccessToast(done);
    if (stampSettings.destFolder) await openFolder(stampSettings.destFolder);
  } else {
    showErrorBanner(`${failed.length} fichier(s) non tamponné(s) : ${failed.map((r) => r.name).join(", ")}`);
  }
}

/** Binds btn-stamp. */
export function bindStampButton() {
  $("btn-stamp").addEventListener("click", () => {
    runBatch().catch((error) => console.error("stamp error", error));
  });
}
